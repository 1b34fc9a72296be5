#!/usr/bin/env bash
# Fails unless the kernel-mode driver imports from ntoskrnl.exe and hal.dll only (a driver
# cannot load a user-mode library) and exports nothing (its entry point and rules are its own,
# not a library's). Prints what it found.
#   check-driver-imports.sh OBJDUMP DRIVER.sys
set -euo pipefail
objdump="$1"
driver="$2"
name="$(basename "$driver")"
dump="$("$objdump" -p "$driver")"
imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")"
[[ -n "$imports" ]] || { echo "check-driver-imports: $driver imports nothing (not a driver?)" >&2; exit 1; }
bad="$(grep -viE '^(ntoskrnl\.exe|hal\.dll)$' <<<"$imports" || true)"
if [[ -n "$bad" ]]; then
  echo "check-driver-imports: $driver imports from $(tr '\n' ' ' <<<"$bad")" >&2
  exit 1
fi
echo "check-driver-imports: $name imports $(paste -sd' ' <<<"$imports")"
# The export table's names follow its "[Ordinal/Name Pointer] Table" line.
exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/{/\[Ordinal\/Name Pointer\] Table/d;s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p}' <<<"$dump")"
if [[ -n "$exports" ]]; then
  echo "check-driver-imports: $driver exports $(tr '\n' ' ' <<<"$exports")(a driver exports nothing)" >&2
  exit 1
fi
echo "check-driver-imports: $name exports nothing"
