#!/usr/bin/env bash
# Installs the kernel-mode driver stand-in in the test run's Wine prefix as the demand-start
# kernel service "ovx" (CTest fixture "wine.driver"); the tests start and stop it with their
# own settings. With "stop", stops it, so that later tests find no \\.\OVXD.
#   install-wine-driver.sh PREFIX DRIVER.sys [stop]
set -euo pipefail
prefix="$1"
driver="$2"
action="${3:-install}"
wine="${OVX_WINE:-/usr/lib/wine/wine64}"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ "$action" == stop ]]; then
  "$wine" sc stop ovx >/dev/null 2>&1 || true
  exit 0
fi
[[ -f "$prefix/system.reg" ]] || { echo "install-wine-driver: no Wine prefix in $prefix" >&2; exit 1; }
mkdir -p "$prefix/drive_c/windows/system32/drivers"
cp -f "$driver" "$prefix/drive_c/windows/system32/drivers/ovx.sys"
"$wine" sc delete ovx >/dev/null 2>&1 || true
if ! "$wine" sc create ovx type= kernel start= demand binPath= 'C:\windows\system32\drivers\ovx.sys' \
  >/dev/null 2>&1; then
  echo "install-wine-driver: Wine could not create the service ovx" >&2
  exit 1
fi
echo "ovx installed in $prefix"
