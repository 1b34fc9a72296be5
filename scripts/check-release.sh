#!/usr/bin/env bash
# The shipping build (preset "release", no OVX_FAULT_INJECTION) ignores OVX_FAULTS: builds the
# platform layer and its check, runs the check with OVX_FAULTS failing every probed call, and
# makes sure that the library neither mentions the variable nor exports the fault list.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(bash scripts/jobs.sh)" --target ovxplatform fault_injection_build_test
ctest --preset release -R '^fault_injection_build_test$'
library=build/release/bin/libovxplatform.so
if grep -q OVX_FAULTS "$library"; then
  echo "check-release: $library still reads OVX_FAULTS" >&2
  exit 1
fi
if nm -D --defined-only "$library" | c++filt | grep -q 'platform::faults::'; then
  echo "check-release: $library still exports the fault list:" >&2
  nm -D --defined-only "$library" | c++filt | grep 'platform::faults::' >&2
  exit 1
fi
echo "check-release: the release build ignores OVX_FAULTS"
