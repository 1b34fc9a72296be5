#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Used by the run and test scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(bash scripts/jobs.sh)"
