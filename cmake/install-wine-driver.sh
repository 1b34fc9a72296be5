#!/usr/bin/env bash
# Installs the kernel-mode driver stand-in in the test run's Wine prefix as the demand-start
# kernel service "ovxd" (CTest fixture "wine.driver"); the tests start and stop it with their
# own settings. With "stop", stops it, so that later tests find no \\.\OVXD.
#   install-wine-driver.sh PREFIX DRIVER.sys [stop]
set -euo pipefail
prefix="$1"
driver="$2"
action="${3:-install}"
wine="${OVX_WINE:-/usr/lib/wine/wine64}"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ "$action" == stop ]]; then
  "$wine" sc stop ovxd >/dev/null 2>&1 || true
  exit 0
fi
[[ -f "$prefix/system.reg" ]] || { echo "install-wine-driver: no Wine prefix in $prefix" >&2; exit 1; }
mkdir -p "$prefix/drive_c/windows/system32/drivers"
cp -f "$driver" "$prefix/drive_c/windows/system32/drivers/ovxd.sys"
"$wine" sc delete ovxd >/dev/null 2>&1 || true
if ! "$wine" sc create ovxd type= kernel start= demand binPath= 'C:\windows\system32\drivers\ovxd.sys' \
  >/dev/null 2>&1; then
  echo "install-wine-driver: Wine could not create the service ovxd" >&2
  exit 1
fi
echo "ovxd installed in $prefix"
