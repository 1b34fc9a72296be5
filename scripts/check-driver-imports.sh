#!/usr/bin/env bash
# Fails unless the kernel-mode driver imports from ntoskrnl.exe and hal.dll only: a driver
# cannot load a user-mode library.
#   check-driver-imports.sh OBJDUMP DRIVER.sys
set -euo pipefail
objdump="$1"
driver="$2"
imports="$("$objdump" -p "$driver" | sed -n 's/^[[:space:]]*DLL Name: //p')"
[[ -n "$imports" ]] || { echo "check-driver-imports: $driver imports nothing (not a driver?)" >&2; exit 1; }
bad="$(grep -viE '^(ntoskrnl\.exe|hal\.dll)$' <<<"$imports" || true)"
if [[ -n "$bad" ]]; then
  echo "check-driver-imports: $driver imports from $(tr '\n' ' ' <<<"$bad")" >&2
  exit 1
fi
