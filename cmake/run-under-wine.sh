#!/usr/bin/env bash
# Runs a Windows program of the MinGW build under Wine (CTest's cross-compiling emulator).
#   run-under-wine.sh [--install-as 'C:\Folder\Name.exe'] program.exe [arguments...]
# The Wine prefix is <build>/wine-prefix (or $OVX_WINE_PREFIX), made on first use; the CTest
# fixture "wine.prefix" makes a fresh one at the start of every test run. With --install-as the
# program and every library beside it are copied to that Windows path first and run from there,
# so that the program's own path is the one the contract tests expect of the agent's host.
set -euo pipefail

install_as=""
if [[ "${1:-}" == "--install-as" ]]; then
  install_as="$2"
  shift 2
fi
program="$1"
shift
bin_dir="$(cd "$(dirname "$program")" && pwd)"

wine="${OVX_WINE:-/usr/lib/wine/wine64}"
export WINEPREFIX="${OVX_WINE_PREFIX:-$(dirname "$bin_dir")/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

if [[ ! -x "$wine" ]]; then
  echo "run-under-wine: $wine is missing (bash scripts/setup-wine.sh installs it)" >&2
  exit 2
fi

# Making a prefix takes seconds; the first of several programs started at once makes it.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      "$(dirname "$wine")/wineserver" -w || true
      if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "run-under-wine: Wine could not make a prefix in $WINEPREFIX" >&2
        exit 2
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi

if [[ -n "$install_as" ]]; then
  relative="${install_as#?:\\}"
  relative="${relative//\\//}"
  target="$WINEPREFIX/drive_c/$relative"
  mkdir -p "$(dirname "$target")"
  cp -f "$bin_dir"/*.dll "$(dirname "$target")/"
  cp -f "$program" "$target"
  program="$target"
fi

exec "$wine" "$program" "$@"
