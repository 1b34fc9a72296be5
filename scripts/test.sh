#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite for one preset (default: "ci", warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(bash scripts/jobs.sh)"
