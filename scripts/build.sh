#!/usr/bin/env bash
# Configures and builds one preset (default: "default"); with targets after the preset, only
# those targets and what they need. Used by the run and test scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" -j "$(bash scripts/jobs.sh)" "${targets[@]}"
