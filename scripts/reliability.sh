#!/usr/bin/env bash
# Reliability checks on a fresh copy of the example machine, with the real processes:
#   1. kill -9 during registry writes: N kills, then is registry.reg whole, temporary files left?
#   2. kill -9 of the driver stand-in during commits: is committed.json always readable?
#   3. a soak of N policy events through the running host (mixed, some malformed, some 1 MiB),
#      sampling its RSS, file descriptors and threads: nothing lost, memory and fds flat?
#   4. the broker's door: idle peers, malformed and oversized messages, peers that subscribe and
#      leave, a pathological record; and the driver's device: idle connections, malformed requests.
#   4b. a registry policy nested 200,000 levels deep: checked, applied, committed, host alive?
#   5. a second host started on the same machine folder: does it refuse, and does the first keep
#      serving?
#   6. file policies published one at a time while the host is restarted N times: does every
#      policy ovxctl reported as delivered reach the driver?
#   7. links planted in the machine folder (event log, logs, driver journal, committed files, kept policies):
#      is any file outside written through them, and is every file the parts create owner-only?
#   8. (as root) a full disk: the driver's folder on a 2 MB tmpfs filled by large policies: are
#      failed commits answered with an error, the committed lists readable, the journal whole?
#
#   scripts/reliability.sh [--quick] [--preset P] [--kills N] [--events N] [--restarts N]
#
# Prints its figures; exits non-zero when any check fails, naming it. --quick runs every check
# with small counts in a few minutes (CI does); the defaults are 200 kills and 10,000 events.
# Every check is bounded in count and in time.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=ci
kills=200
driver_kills=120
events=10000
idle=100
malformed=25
leavers=300
policy_mb=4
entries=2000000
rss_limit=10
second_hosts=10
restarts=50
check_timeout=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --quick)
      kills=25 driver_kills=10 events=300 idle=80 malformed=20 leavers=100 policy_mb=1 entries=1000000
      second_hosts=3 restarts=8
      rss_limit=-1 check_timeout=180  # RSS is printed, not judged: 300 events reach no steady state
      ;;
    --preset) preset="$2"; shift ;;
    --kills) kills="$2"; shift ;;
    --events) events="$2"; shift ;;
    --restarts) restarts="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--preset P] [--kills N] [--events N] [--restarts N]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$(bash scripts/jobs.sh)" --target ovx-host ovxhardening Relaybus quillog ovx-driver ovxctl ovx-probe
bin="$PWD/build/$preset/bin"
work="$PWD/build/reliability"
machine="$work/machine"
mkdir -p "$work"
export OVX_MACHINE="$machine"
probe="$bin/ovx-probe"
ctl="$bin/ovxctl"

failures=()
fail() {
  echo "reliability: FAILED: $1" >&2
  failures+=("$1")
}
section() { echo; echo "== $1"; }

fresh_machine() { bash scripts/make-machine.sh "$bin" "$machine"; }

driver_pid=""
host_pid=""
start_driver() {
  "$bin/ovx-driver" >>"$work/driver.out" 2>&1 &
  driver_pid=$!
  for _ in $(seq 100); do [ -S "$machine/devices/OVXD.sock" ] && return 0; sleep 0.05; done
  return 1
}
start_host() {
  "$bin/ovx-host" --module "$bin/libovxhardening.so" --name Hardening >"$work/host.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 100); do "$ctl" status >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$ctl" status || true
  return 1
}
stop_all() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    timeout 45 tail --pid="$host_pid" -f /dev/null || kill -9 "$host_pid" 2>/dev/null || true
  fi
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
  if [ -n "$driver_pid" ]; then kill -TERM "$driver_pid" 2>/dev/null || true; wait "$driver_pid" 2>/dev/null || true; fi
  driver_pid=""
}
cleanup() {
  stop_all
  if mountpoint -q "$machine/driver" 2>/dev/null; then umount "$machine/driver" || true; fi
}
trap cleanup EXIT
# A random pause of up to $1 milliseconds.
pause() { sleep "$(printf '0.%03d' $((RANDOM % $1)))"; }

# ---- 1. kill -9 during registry writes ----
section "kill -9 during registry writes ($kills kills)"
fresh_machine
# A registry file the owner made private must stay so through every write-back.
chmod 600 "$machine/registry.reg"
torn=0
start=$SECONDS
for i in $(seq "$kills"); do
  "$probe" registry-writer --value "Writer$((i % 4))" >/dev/null 2>&1 &
  writer=$!
  pause 60
  kill -9 "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  if ! "$probe" registry-check >"$work/regcheck.out" 2>&1; then torn=$((torn + 1)); fi
  if [ $((SECONDS - start)) -gt "$check_timeout" ]; then echo "(stopped after $i kills: time limit)"; kills=$i; break; fi
done
# A killed writer's temporary file is removed by the next writer's write-back: let one writer
# finish, then count what is left.
"$probe" registry-writer --value Survivor --count 1 >/dev/null 2>&1 || fail "registry writes: a writer after the kills failed"
"$probe" registry-check >"$work/regcheck.out" 2>&1 || torn=$((torn + 1))
stale=$(sed -n 's/^stale_temporary_files: //p' "$work/regcheck.out")
echo "kills: $kills"
echo "torn registry files found: $torn"
stale_size=$( (du -ch "$machine"/registry.reg.*.tmp 2>/dev/null || true) | tail -n 1 | cut -f1)
echo "stale temporary files left: ${stale:-?} (${stale_size:-0})"
[ "$torn" -eq 0 ] || fail "registry writes: $torn torn registry.reg after kill -9"
[ "${stale:-1}" -eq 0 ] || fail "registry writes: $stale stale registry.reg.<pid>.tmp files of killed writers"
mode=$(stat -c %a "$machine/registry.reg")
echo "registry.reg mode after the writes: $mode (600 before)"
[ "$mode" = 600 ] || fail "registry writes: registry.reg went from mode 600 to $mode"

# ---- 2. kill -9 of the driver stand-in during commits ----
section "kill -9 of the driver stand-in during commits ($driver_kills kills)"
fresh_machine
start_driver || fail "driver: ovx-driver did not start"
start_host || fail "host: not reachable after start"
unreadable=0
start=$SECONDS
for i in $(seq "$driver_kills"); do
  "$ctl" apply-file-policy "$machine/policies/file-policy.xml" >/dev/null 2>&1 || true
  "$ctl" apply-registry-policy "$machine/policies/registry-policy.xml" >/dev/null 2>&1 || true
  pause 200
  kill -9 "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
  status=0
  "$ctl" driver show --json >/dev/null 2>&1 || status=$?
  if [ "$status" -eq 1 ]; then unreadable=$((unreadable + 1)); fi
  start_driver || { fail "driver: did not restart after kill $i"; break; }
  if [ $((SECONDS - start)) -gt "$check_timeout" ]; then echo "(stopped after $i kills: time limit)"; driver_kills=$i; break; fi
done
echo "driver kills: $driver_kills"
echo "committed.json unreadable after a kill: $unreadable"
[ "$unreadable" -eq 0 ] || fail "driver: committed.json unreadable after $unreadable of $driver_kills kills"
kill -0 "$host_pid" 2>/dev/null || fail "driver kills: the host died"

# ---- 3. soak through the running host ----
section "soak: $events policy events through the host"
soak_status=0
timeout "$check_timeout" "$probe" soak --events "$events" --pid "$host_pid" --samples 20 \
  --rss-limit-percent "$rss_limit" --policies "$machine/policies" || soak_status=$?
[ "$soak_status" -eq 0 ] || fail "soak: events lost or refused, memory or descriptors not flat, or the host died (exit $soak_status)"
du -sh "$machine/logs" "$machine/driver" 2>/dev/null | sed 's/^/size of /'

# ---- 4. broker and device abuse ----
section "broker abuse"
broker_status=0
timeout "$check_timeout" "$probe" broker-abuse --pid "$host_pid" --idle "$idle" --malformed "$malformed" \
  --leavers "$leavers" --policy-mb "$policy_mb" --entries "$entries" || broker_status=$?
[ "$broker_status" -eq 0 ] || fail "broker abuse (exit $broker_status): see the FAILED lines above"
if grep -q $'\x1b' "$machine/logs/relaybus.log" 2>/dev/null; then
  fail "broker: a peer's control characters went into relaybus.log unescaped"
fi
echo "relaybus.log: $(wc -l <"$machine/logs/relaybus.log") lines, $(du -h "$machine/logs/relaybus.log" | cut -f1)"

section "device abuse"
device_status=0
timeout "$check_timeout" "$probe" device-abuse --idle "$idle" --malformed "$malformed" || device_status=$?
[ "$device_status" -eq 0 ] || fail "device abuse (exit $device_status): see the FAILED lines above"
kill -0 "$host_pid" 2>/dev/null || fail "abuse: the host died"
kill -0 "$driver_pid" 2>/dev/null || fail "abuse: the driver died"

section "a deeply nested registry policy"
# 200,000 elements nested around one key, beside a key the module takes: no step of the host,
# the module or the control tool may go a level deeper on the stack per level of the document.
deep="$work/deep-registry.xml"
{
  printf '<policy><key name="HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep"/>'
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "<a>" }'
  printf '<key name="HKEY_LOCAL_MACHINE\\SOFTWARE\\Nested"/>'
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "</a>" }'
  printf '</policy>'
} >"$deep"
deep_check=0
timeout 120 "$ctl" check-policy --registry "$deep" >"$work/deep-check.out" 2>&1 || deep_check=$?
[ "$deep_check" -eq 0 ] || fail "deep policy: check-policy exit $deep_check (see $work/deep-check.out)"
deep_apply=0
timeout 120 "$ctl" apply-registry-policy "$deep" >"$work/deep-apply.out" 2>&1 || deep_apply=$?
[ "$deep_apply" -eq 0 ] || fail "deep policy: apply exit $deep_apply (see $work/deep-apply.out)"
deep_committed=0
# The module may still be working through what the abuse checks above sent it.
for _ in $(seq 600); do
  if "$ctl" driver show 2>/dev/null | grep -qF 'Registry\Machine\SOFTWARE\Deep '; then deep_committed=1; break; fi
  sleep 0.2
done
[ "$deep_committed" -eq 1 ] || fail "deep policy: the module did not commit its key"
kill -0 "$host_pid" 2>/dev/null || fail "deep policy: the host died"
echo "deep registry policy: $(wc -c <"$deep") bytes, check-policy exit $deep_check, committed $deep_committed"

# ---- 5. a second host on the same machine folder ----
section "a second host on the same machine folder ($second_hosts times)"
refused=0
for i in $(seq "$second_hosts"); do
  code=0
  timeout 60 "$bin/ovx-host" --module "$bin/libovxhardening.so" --name Hardening >"$work/host2.out" 2>&1 || code=$?
  if [ "$code" -eq 5 ] && grep -q "another broker already serves this machine" "$work/host2.out"; then
    refused=$((refused + 1))
  else
    fail "second host $i: exit $code, not refused (see $work/host2.out)"
  fi
  "$ctl" status >/dev/null 2>&1 || fail "second host $i: the first host is unreachable after it"
  "$ctl" apply-registry-policy "$machine/policies/registry-policy.xml" >/dev/null 2>&1 ||
    fail "second host $i: the first host's module no longer takes policies"
done
echo "second hosts refused: $refused of $second_hosts"
kill -0 "$host_pid" 2>/dev/null || fail "second host: the first host died"

# ---- 6. publishes around host restarts ----
section "publishes around host restarts ($restarts restarts)"
stop_all
fresh_machine
start_driver || fail "restarts: ovx-driver did not start"
start_host || fail "restarts: host not reachable after start"
echo "$host_pid" >"$work/host.pid"
# Restarts the host again and again, as a service controller would (stop, then start), with
# random pauses, so that publishes meet a host starting, running and stopping.
restarter() {
  for _ in $(seq "$restarts"); do
    pause 900
    local pid
    pid=$(cat "$work/host.pid")
    kill -TERM "$pid" 2>/dev/null || true
    timeout 45 tail --pid="$pid" -f /dev/null || kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    "$bin/ovx-host" --module "$bin/libovxhardening.so" --name Hardening >>"$work/host.out" 2>&1 &
    echo $! >"$work/host.pid"
    pause 900
  done
}
restarter &
restarter_pid=$!
delivered=0 said_not=0 lost=0 published=0
: >"$work/restart-publish.err"
start=$SECONDS
while kill -0 "$restarter_pid" 2>/dev/null && [ $((SECONDS - start)) -le "$check_timeout" ]; do
  published=$((published + 1))
  name="restart-$published.txt"
  printf '<policy><file filename="C:\\Data\\%s"/></policy>\n' "$name" >"$work/restart-policy.xml"
  code=0
  "$ctl" apply-file-policy "$work/restart-policy.xml" >/dev/null 2>>"$work/restart-publish.err" || code=$?
  if [ "$code" -ne 0 ]; then said_not=$((said_not + 1)); pause 200; continue; fi
  delivered=$((delivered + 1))
  # Reported delivered: it reaches the driver, through the running module or, when the host
  # stopped first, the next one, which asks for the latest policies when it starts.
  seen=0
  for _ in $(seq 300); do
    if "$ctl" driver journal --json --last 64 2>/dev/null | grep -qF "$name"; then seen=1; break; fi
    sleep 0.1
  done
  if [ "$seen" -eq 0 ]; then
    lost=$((lost + 1))
    echo "reported delivered, never reached the driver: $name" >&2
  fi
done
wait "$restarter_pid" || true
host_pid=$(cat "$work/host.pid")  # the last host started serves on, and is stopped at the end
echo "restarts: $restarts"
echo "policies published: $published (delivered $delivered, reported not delivered $said_not)"
echo "reported delivered but never reached the driver: $lost"
[ "$lost" -eq 0 ] || fail "restarts: $lost of $delivered policies reported delivered never reached the driver"
[ "$delivered" -gt 0 ] || fail "restarts: no policy was delivered at all"
if [ -s "$work/restart-publish.err" ]; then
  echo "what ovxctl said when not delivered:"
  sed 's/[0-9]\+/N/g' "$work/restart-publish.err" | sort | uniq -c | sort -rn | head -5
fi

# ---- 7. links planted in the machine folder ----
section "planted links"
stop_all
fresh_machine
outside="$work/outside"
rm -rf "$outside"
mkdir -p "$outside"
mkdir -m 700 "$machine/driver"
planted=(eventlog.jsonl debug.log logs/quillog.log logs/relaybus.log driver/journal.jsonl policies/file-policy.xml.new
  policies/registry-policy.xml.new)
for file in "${planted[@]}"; do
  target="$outside/$(basename "$file")"
  echo "outside" >"$target"
  ln -s "$target" "$machine/$file"
done
# A driver whose journal is a link does not start.
status=0
timeout 20 "$bin/ovx-driver" >"$work/driver-link.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "planted links: ovx-driver with a linked journal ended with $status, not 1"
rm "$machine/driver/journal.jsonl"
start_driver || fail "planted links: ovx-driver did not start"
# Links waiting at the names of the next committed files (small lists are held in the index, so
# its next versions too).
for n in $(seq 1 400); do
  for name in committed/files committed/directories committed/registry index/committed; do
    [ -e "$machine/driver/$name.$n.json" ] || [ -L "$machine/driver/$name.$n.json" ] ||
      ln -s "$outside/committed" "$machine/driver/$name.$n.json"
  done
done
echo "outside" >"$outside/committed"
start_host || fail "planted links: host not reachable"
"$ctl" apply-file-policy "$machine/policies/file-policy.xml" >/dev/null 2>&1 || true
"$ctl" apply-registry-policy "$machine/policies/registry-policy.xml" >/dev/null 2>&1 || true
sleep 2
stop_all
written=0
for target in "$outside"/*; do
  if [ "$(cat "$target")" != outside ]; then written=$((written + 1)); echo "written through a link: $target"; fi
done
refused=$(grep -c '"answer":80' "$machine/driver/journal.jsonl" || true)
echo "outside files written through links: $written"
echo "commits refused for a link in the way: $refused"
grep -h "cannot write" "$work/host.out" | sort -u | sed 's/^/reported: /' || true
[ "$written" -eq 0 ] || fail "planted links: $written files outside the machine folder written through links"
[ "$refused" -gt 0 ] || fail "planted links: no commit was refused although links stood at its files"
loose=$( (find "$machine/logs" "$machine/driver" \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \) 2>/dev/null || true) | wc -l)
echo "created files not owner-only: $loose"
[ "$loose" -eq 0 ] || fail "planted links: $loose files or folders of the agent's parts are not owner-only"

# ---- 8. a full disk under the driver ----
section "full disk (2 MB tmpfs under driver/)"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to mount a tmpfs"
else
  fresh_machine
  mkdir -p "$machine/driver"
  if ! mount -t tmpfs -o size=2m,mode=0700 ovx-full-disk "$machine/driver" 2>"$work/mount.out"; then
    echo "skipped: cannot mount a tmpfs here ($(cat "$work/mount.out"))"
  else
    start_driver || fail "full disk: ovx-driver did not start"
    start_host || fail "full disk: host not reachable"
    # Two policies of 2,000 long file names each: about 0.5 MB of journal per commit, and a list
    # that changes at every commit, so each one needs a new entries file (the same entries
    # committed again keep theirs and need only the index, a page).
    long_name=$(printf 'f%.0s' $(seq 60))
    for half in a b; do
      {
        echo '<?xml version="1.0" encoding="utf-8"?>'
        echo '<policy name="Full disk">'
        for i in $(seq 2000); do echo "  <file filename=\"C:\\Data\\$long_name$half$i.exe\"/>"; done
        echo '</policy>'
      } >"$work/big-policy-$half.xml"
    done
    full=0
    for round in $(seq 30); do
      "$ctl" apply-file-policy "$work/big-policy-$([ $((round % 2)) -eq 0 ] && echo a || echo b).xml" >/dev/null 2>&1 || true
      sleep 0.5
      if grep -q "(code:112)" "$machine/logs/quillog.log" 2>/dev/null; then full=$round; break; fi
    done
    "$ctl" apply-file-policy "$machine/policies/file-policy.xml" >/dev/null 2>&1 || true
    sleep 1
    refused=$(grep -c "(code:112) for OVXDriverAccess::COMMIT" "$machine/logs/quillog.log" 2>/dev/null || true)
    show=0
    "$ctl" driver show --json >"$work/show.json" 2>&1 || show=$?
    journal_status=0
    "$ctl" driver journal --json >"$work/journal.json" 2>/dev/null || journal_status=$?
    torn=$( (grep -o '"unreadableLines": *[0-9]*' "$work/journal.json" || true) | tr -dc 0-9)
    temporaries=$( (find "$machine/driver" -name '*.new' || true) | wc -l)
    echo "rounds until the disk was full: $full"
    echo "commits answered ERROR_DISK_FULL: ${refused:-0}"
    echo "driver show exit status: $show; unreadable journal lines: ${torn:-0}; temporaries left: $temporaries"
    df -h "$machine/driver" | tail -n 1
    [ "$full" -gt 0 ] || fail "full disk: no commit was answered ERROR_DISK_FULL on a full disk"
    [ "$show" -eq 0 ] || fail "full disk: the committed lists were unreadable (driver show exit $show)"
    [ "$journal_status" -eq 0 ] && [ "${torn:-0}" -eq 0 ] || fail "full disk: the journal holds ${torn:-?} torn lines"
    [ "$temporaries" -eq 0 ] || fail "full disk: $temporaries temporary files left in driver/"
    stop_all
    umount "$machine/driver" || true
  fi
fi

section "result"
if [ "${#failures[@]}" -gt 0 ]; then
  printf 'reliability: FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "reliability: every check passed"
