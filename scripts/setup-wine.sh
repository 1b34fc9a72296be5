#!/usr/bin/env bash
# Installs the MinGW-w64 cross toolchain and Wine for the Windows build of the portable pieces
# and its contract tests, and clang with lld for what needs the MSVC target (the kernel-mode
# driver, structured exception handling). Idempotent; silent when all is there.
set -euo pipefail
packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest clang lld)
bash "$(dirname "$0")/apt-install.sh" setup-wine "${packages[@]}"
