#!/usr/bin/env bash
# Makes a fresh Wine prefix for one test run (CTest fixture "wine.prefix"), and fails loudly when
# Wine cannot start at all: a run that could start no program must not pass as empty.
set -euo pipefail
prefix="$1"
wine="${OVX_WINE:-/usr/lib/wine/wine64}"
[[ -x "$wine" ]] || { echo "fresh-wine-prefix: $wine is missing (bash scripts/setup-wine.sh)" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ -d "$prefix" ]]; then
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
fi
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w || true
) 9>"$prefix.lock"
[[ -f "$prefix/system.reg" ]] || { echo "fresh-wine-prefix: Wine made no prefix in $prefix" >&2; exit 1; }
version="$("$wine" cmd.exe /c ver 2>/dev/null | tr -d '\r' | grep -v '^$' || true)"
[[ -n "$version" ]] || { echo "fresh-wine-prefix: Wine starts no program in $prefix" >&2; exit 1; }
# CTest ends what each test leaves running, Wine's server included, and a server started
# afresh costs seconds per test: this one is started apart and stays until idle for a minute.
setsid "$(dirname "$wine")/wineserver" -p 60 </dev/null >/dev/null 2>&1 &
echo "Wine prefix $prefix: $version ($("$wine" --version))"
