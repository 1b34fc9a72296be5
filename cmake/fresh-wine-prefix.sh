#!/usr/bin/env bash
# Makes a fresh Wine prefix for one test run (CTest fixture "wine.prefix"), and fails loudly when
# Wine cannot start at all: a run that could start no program must not pass as empty.
#   fresh-wine-prefix.sh PREFIX [start|stop]
set -euo pipefail
prefix="$1"
action="${2:-start}"
wine="${OVX_WINE:-/usr/lib/wine/wine64}"
[[ -x "$wine" ]] || { echo "fresh-wine-prefix: $wine is missing (bash scripts/setup-wine.sh)" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop() {
  if [[ -f "$prefix.keeper" ]]; then
    kill -- "-$(cat "$prefix.keeper")" 2>/dev/null || true
    rm -f "$prefix.keeper"
  fi
  if [[ -d "$prefix" ]]; then "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; fi
}
if [[ "$action" == stop ]]; then
  stop
  exit 0
fi
stop
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w || true
) 9>"$prefix.lock"
[[ -f "$prefix/system.reg" ]] || { echo "fresh-wine-prefix: Wine made no prefix in $prefix" >&2; exit 1; }
# A second drive D:, as the agent's example machine has; its own folder of the prefix.
mkdir -p "$prefix/drive_d"
ln -sfn ../drive_d "$prefix/dosdevices/d:"
# Wine's own processes (its server, services.exe, explorer.exe, ...) end a moment after the last
# program, and start again, holding the test's output open meanwhile, for every test. One idle
# program, started apart from CTest's pipes, keeps them up until "stop" (or half an hour).
setsid bash -c "sleep 1800 | '$wine' cmd.exe /c 'set /p idle='" </dev/null >/dev/null 2>&1 &
echo $! >"$prefix.keeper"
version="$("$wine" cmd.exe /c ver 2>/dev/null | tr -d '\r' | grep -v '^$' || true)"
[[ -n "$version" ]] || { echo "fresh-wine-prefix: Wine starts no program in $prefix" >&2; exit 1; }
echo "Wine prefix $prefix: $version ($("$wine" --version))"
