#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent; silent when all is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libpugixml-dev libboost-dev libboost-serialization-dev libboost-thread-dev libboost-date-time-dev libboost-chrono-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libzmq3-dev cppzmq-dev
)
bash "$(dirname "$0")/apt-install.sh" setup "${packages[@]}"
