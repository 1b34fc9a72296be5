#!/usr/bin/env bash
# Prints each Windows program's and library's imports and fails when one imports a DLL that is
# neither Windows' own nor named with --shared (what the agent shares between its programs by
# design). A DLL a program imports is searched for from the executable's folder, and a process
# may already hold another program's DLL of the same name: the compiler's runtime and the
# project's code belong inside each file.
#   check-imports.sh OBJDUMP [--shared NAME.dll]... FILE...
set -euo pipefail
objdump="$1"
shift
shared=()
while [[ "${1:-}" == "--shared" ]]; do
  shared+=("$2")
  shift 2
done
(($#)) || { echo "check-imports: no files given" >&2; exit 2; }
# Windows' own DLLs (the API sets included).
system='^(api-ms-win-.*|ext-ms-win-.*|kernel32|kernelbase|ntdll|msvcrt|ucrtbase|advapi32|user32|gdi32|shell32|shlwapi|ole32|oleaut32|ws2_32|mswsock|iphlpapi|bcrypt|crypt32|secur32|sspicli|rpcrt4|userenv|psapi|dbghelp|version|wtsapi32|netapi32|setupapi|comctl32|wintrust)\.dll$'
failed=0
for file in "$@"; do
  imports="$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')"
  echo "check-imports: $(basename "$file") imports $(paste -sd' ' <<<"$imports")"
  while IFS= read -r dll; do
    [[ -n "$dll" ]] || continue
    grep -qiE "$system" <<<"$dll" && continue
    allowed=0
    for name in "${shared[@]}"; do
      [[ "${dll,,}" == "${name,,}" ]] && allowed=1
    done
    if ((!allowed)); then
      echo "check-imports: $file imports $dll, which is not a Windows DLL" >&2
      failed=1
    fi
  done <<<"$imports"
done
exit "$failed"
