#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its seeds
# (FUZZ_SECONDS, default 15). New inputs go to a scratch folder, not into fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-15}"
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
targets=(event_archive_fuzz file_policy_fuzz registry_policy_fuzz config_file_fuzz driver_request_fuzz)
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
run() {
  local name="$1" corpus="$2"
  shift 2
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s"
  local status
  set +e
  build/fuzz/bin/"$name" -max_total_time="$seconds" -print_final_stats=1 "$@" "$scratch/$name" "fuzz/corpus/$corpus" \
    >"$scratch/$name.log" 2>&1
  status=$?
  set -e
  grep -E "^(stat::number_of_executed_units|==[0-9]+==|SUMMARY|Done)" "$scratch/$name.log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name found a fault:" >&2
    tail -n 60 "$scratch/$name.log" >&2
    return 1
  fi
}
run event_archive_fuzz event_archive -malloc_limit_mb=64
run file_policy_fuzz file_policy -dict=fuzz/policy.dict
run registry_policy_fuzz registry_policy -dict=fuzz/policy.dict
run config_file_fuzz config_file -close_fd_mask=1
run driver_request_fuzz driver_request
echo "fuzz: all targets ran without a finding"
