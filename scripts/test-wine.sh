#!/usr/bin/env bash
# The Windows leg: cross-builds the portable pieces with MinGW-w64 (preset "mingw", warnings as
# errors) and runs their contract tests under Wine, in a fresh Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/setup-wine.sh
if ! /usr/lib/wine/wine64 --version >/dev/null 2>&1; then
  echo "test-wine: Wine does not start on this machine" >&2
  exit 1
fi
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(bash scripts/jobs.sh)"
ctest --preset mingw
