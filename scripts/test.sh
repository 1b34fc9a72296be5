#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite for one preset (default: "ci", warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/build.sh "$preset"
bash scripts/check-exports.sh "build/$preset/bin/libovxhardening.so" Execute ReturnAPIInterfaceVersion
ctest --preset "$preset" -j "$(bash scripts/jobs.sh)"
