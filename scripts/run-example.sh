#!/usr/bin/env bash
# The main job: builds what the example runs, makes a fresh copy of the example machine, starts the driver
# stand-in and runs the hardening module in the service host until Ctrl-C (or --seconds N).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=""
if [ "${1:-}" = "--seconds" ]; then seconds="$2"; fi
# Only what the example runs: the host, the module, the broker and logging libraries, the driver
# stand-in and the control tool (the tests and benchmarks are left to scripts/test.sh).
echo "run-example: building the host, the module, the stand-ins and ovxctl (a first build takes a few minutes on 2 cores; later ones reuse it)" >&2
bash scripts/build.sh default ovx-host ovxhardening Relaybus quillog ovx-driver ovxctl
bin="$PWD/build/default/bin"
machine="$PWD/build/run/machine"
bash scripts/make-machine.sh "$bin" "$machine"
export OVX_MACHINE="$machine"
echo "machine: $machine"
echo "run-example: in a second shell, watch and steer it with:" >&2
echo "    export OVX_MACHINE=\"$machine\"; $bin/ovxctl status" >&2

"$bin/ovx-driver" &
driver_pid=$!
for _ in $(seq 50); do [ -S "$machine/devices/OVXD.sock" ] && break; sleep 0.1; done
cleanup() { kill "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null || true; }
trap cleanup EXIT

"$bin/ovx-host" --module "$bin/libovxhardening.so" --name Hardening &
host_pid=$!
trap 'kill -TERM "$host_pid" 2>/dev/null || true' INT TERM
if [ -n "$seconds" ]; then (sleep "$seconds"; kill -TERM "$host_pid" 2>/dev/null || true) & fi
status=0
wait "$host_pid" || status=$?
# A Ctrl-C interrupts the first wait: wait again for the host to finish its stop.
if kill -0 "$host_pid" 2>/dev/null; then wait "$host_pid" || status=$?; fi

"$bin/ovxctl" driver show || true
echo "module log: $machine/logs/quillog.log"
exit "$status"
