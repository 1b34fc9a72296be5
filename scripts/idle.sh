#!/usr/bin/env bash
# What the idle processes cost: starts the driver stand-in and the service host with the module
# on a fresh copy of the example machine, lets them settle, then watches them for a while doing
# nothing and prints, for each process and each of its threads, the wake-ups per second
# (voluntary context switches: each is a return from a blocking wait) and the CPU time, scaled to
# one minute. It prints figures only; it judges nothing.
#
#   scripts/idle.sh [--preset NAME] [--seconds N] [--settle N]
#
# --preset: the build to run (default "release", built when it is not there); --seconds: how long
# to watch (default 60); --settle: how long to wait first for start-up to finish (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=release
seconds=60
settle=3
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    *) echo "usage: $0 [--preset NAME] [--seconds N] [--settle N]" >&2; exit 2 ;;
  esac
done
case "$seconds$settle" in '' | *[!0-9]*) echo "idle: seconds must be whole numbers" >&2; exit 2 ;; esac
[ "$seconds" -gt 0 ] || { echo "idle: --seconds must be at least 1" >&2; exit 2; }

bin="$PWD/build/$preset/bin"
if [ ! -x "$bin/ovx-host" ] || [ ! -x "$bin/ovx-driver" ]; then bash scripts/build.sh "$preset" >&2; fi
work="$(mktemp -d)"
machine="$work/machine"
bash scripts/make-machine.sh "$bin" "$machine"
export OVX_MACHINE="$machine"

driver_pid=""
host_pid=""
cleanup() {
  for pid in $host_pid $driver_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $host_pid $driver_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/ovx-driver" >"$work/driver.out" 2>&1 &
driver_pid=$!
for _ in $(seq 100); do [ -S "$machine/devices/OVXD.sock" ] && break; sleep 0.1; done
"$bin/ovx-host" --module "$bin/libovxhardening.so" --name Hardening >"$work/host.out" 2>&1 &
host_pid=$!
sleep "$settle"
for pid in $driver_pid $host_pid; do
  kill -0 "$pid" 2>/dev/null || { echo "idle: a process ended during start-up" >&2; cat "$work"/*.out >&2; exit 1; }
done

# One line per thread of a process: "tid name switches cpu-ns". The CPU time is the scheduler's
# (schedstat, in nanoseconds); utime + stime count in clock ticks of 10 ms, too coarse here.
sample() {
  local pid="$1" task tid name switches cpu
  for task in /proc/"$pid"/task/*; do
    tid="${task##*/}"
    name="$(cat "$task/comm" 2>/dev/null)" || continue
    switches="$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$task/status" 2>/dev/null)" || continue
    cpu="$(awk '{ print $1 }' "$task/schedstat" 2>/dev/null)" || continue
    echo "$tid ${name// /_} $switches $cpu"
  done
}

sample "$host_pid" >"$work/host.before"
sample "$driver_pid" >"$work/driver.before"
sleep "$seconds"
sample "$host_pid" >"$work/host.after"
sample "$driver_pid" >"$work/driver.after"

# report NAME: for the process, then for each thread, wake-ups per second and CPU milliseconds
# per minute. A thread that started while watched counts from zero; one that ended is not shown.
report() {
  local name="$1"
  awk -v name="$name" -v seconds="$seconds" '
    FNR == NR { switches[$1] = $3; cpu[$1] = $4; next }
    {
      wakes = ($3 - switches[$1]) / seconds
      ms = ($4 - cpu[$1]) / 1e6 * 60 / seconds
      lines[++count] = sprintf("  thread %-8s %-16s %8.2f wake-ups/s %8.2f ms CPU/min", $1, $2, wakes, ms)
      totalWakes += wakes; totalMs += ms
    }
    END {
      printf "%-6s %8.2f wake-ups/s %8.2f ms CPU/min\n", name, totalWakes, totalMs
      for (i = 1; i <= count; ++i) print lines[i]
    }
  ' "$work/$name.before" "$work/$name.after"
}
echo "idle: $seconds s watched, preset $preset"
report host
report driver
