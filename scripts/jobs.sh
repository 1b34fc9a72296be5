#!/usr/bin/env bash
# Prints how many jobs to build or test with: OVX_JOBS if set, else the machine's cores, at most
# one per 1.5 GB of available memory (a compiler instantiating Boost takes about that much) and
# at most 32.
set -euo pipefail
if [ -n "${OVX_JOBS:-}" ]; then
  echo "$OVX_JOBS"
  exit 0
fi
jobs="$(nproc)"
available_kb="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
if [ -n "$available_kb" ]; then
  by_memory=$((available_kb / 1536000))
  ((by_memory < jobs)) && jobs="$by_memory"
fi
((jobs > 32)) && jobs=32
((jobs < 1)) && jobs=1
echo "$jobs"
