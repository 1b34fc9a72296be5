#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (preset `fuzz`) and runs each one.
#
#   scripts/fuzz.sh                 short run (CI): FUZZ_SECONDS per target (default 15), from the
#                                   seeds; new inputs go to a scratch folder, not into fuzz/corpus
#   scripts/fuzz.sh --long [SECS]   every target for SECS (default 600) with a corpus that persists
#                                   in build/fuzz-corpus/<target>; findings are kept in
#                                   build/fuzz-findings/<target>
#
# The targets and their run options come from the build (fuzz/CMakeLists.txt writes them to
# build/fuzz/fuzz-targets.txt): that file is the one list. Each run prints executions, executions
# per second, coverage and findings; a sanitizer's report fails a run even when the process
# exited 0. FUZZ_UNIT_TIMEOUT (default 25) is how many seconds one input may take. FUZZ_PARALLEL
# runs that many targets at a time in --long (default 1); FUZZ_BUILD_JOBS sets the build's
# parallelism; FUZZ_TARGETS="a b" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=short
seconds="${FUZZ_SECONDS:-15}"
if [ "${1:-}" = "--long" ]; then
  mode=long
  seconds="${2:-600}"
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--long [SECONDS]]" >&2
  exit 2
fi
case "$seconds" in '' | *[!0-9]*) echo "fuzz: seconds must be a number: $seconds" >&2; exit 2 ;; esac
parallel="${FUZZ_PARALLEL:-1}"
# An input that runs longer than this is a hang (a finding). libFuzzer checks with a timer signal
# every half of it, so the targets' waits are also interrupted by signals now and then, as
# the agent's may be.
unit_timeout="${FUZZ_UNIT_TIMEOUT:-25}"
case "$unit_timeout" in '' | *[!0-9]* | 0) echo "fuzz: FUZZ_UNIT_TIMEOUT must be a positive number" >&2; exit 2 ;; esac

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
list=build/fuzz/fuzz-targets.txt
if [ ! -s "$list" ]; then
  echo "fuzz: the build made no target list ($list): is clang the compiler?" >&2
  exit 1
fi
names=()
declare -A corpus options
while IFS=$'\t' read -r name seeds flags; do
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  names+=("$name")
  corpus[$name]="$seeds"
  options[$name]="$flags"
done <"$list"
if [ "${#names[@]}" -eq 0 ]; then
  echo "fuzz: no target selected" >&2
  exit 1
fi
cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-$(bash scripts/jobs.sh)}" --target "${names[@]}"

# The targets write their throwaway machines' files on every input; on a disk file system each
# truncating rewrite costs milliseconds, on tmpfs microseconds.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# One line of figures from a libFuzzer log.
figures() {
  local log="$1"
  local runs rate cov ft corp rss
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  corp=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "executions ${runs:-?}  exec/s ${rate:-?}  coverage ${cov:-?} edges, ${ft:-?} features  corpus ${corp:-?}  peak RSS ${rss:-?} MB"
}

# run NAME: fuzzes one target; its report goes to $scratch/NAME.report, its status is returned.
run() {
  local name="$1"
  local work findings log status
  log="$scratch/$name.log"
  if [ "$mode" = long ]; then
    work="build/fuzz-corpus/$name"
    findings="build/fuzz-findings/$name"
  else
    work="$scratch/$name"
    findings="$scratch/$name-findings"
  fi
  mkdir -p "$work" "$findings"
  # Findings are libFuzzer's crash, leak, timeout and out-of-memory reproducers; slow units
  # (an input over 10 s, as a loaded machine can make any input) are counted apart.
  local before slow_before
  before=$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow_before=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
  set +e
  # shellcheck disable=SC2086  # the options are words on purpose
  build/fuzz/bin/"$name" -max_total_time="$seconds" -timeout="$unit_timeout" -print_final_stats=1 \
    -artifact_prefix="$findings/" ${options[$name]} "$work" "${corpus[$name]}" >"$log" 2>&1
  status=$?
  set -e
  # A sanitizer may report after the run has ended well (a fault while the process exits, or one
  # it only prints and goes on from): a report fails the run whatever the exit status said.
  local report=0
  if grep -qE '(ERROR|WARNING): [A-Za-z]*Sanitizer|^SUMMARY: [A-Za-z]*Sanitizer|: runtime error: ' "$log"; then
    report=1
    [ "$status" -ne 0 ] || status=1
  fi
  local found slow
  found=$(($(find "$findings" -type f ! -name 'slow-unit-*' | wc -l) - before))
  slow=$(($(find "$findings" -type f -name 'slow-unit-*' | wc -l) - slow_before))
  {
    echo "fuzz: $name (${seconds}s): $(figures "$log")  findings $found  slow units $slow"
    if [ "$report" -ne 0 ]; then
      echo "fuzz: $name: a sanitizer reported a fault (its report is at the end of the log below)"
    fi
    if [ "$status" -ne 0 ]; then
      echo "fuzz: $name found a fault (exit $status); reproducer in $findings:"
      tail -n 40 "$log"
    fi
  } >"$scratch/$name.report"
  return "$status"
}

failed=()
if [ "$mode" = long ] && [ "$parallel" -gt 1 ]; then
  declare -A pids
  for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run "$name" &
    pids[$name]=$!
  done
  for name in "${names[@]}"; do
    if ! wait "${pids[$name]}"; then failed+=("$name"); fi
    cat "$scratch/$name.report"
  done
else
  for name in "${names[@]}"; do
    echo "fuzz: $name for ${seconds}s"
    if ! run "$name"; then failed+=("$name"); fi
    cat "$scratch/$name.report"
  done
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#names[@]} targets ran without a finding"
