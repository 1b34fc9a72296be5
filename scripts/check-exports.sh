#!/usr/bin/env bash
# check-exports.sh LIBRARY NAME...: fails unless LIBRARY exports exactly the NAMEs. A Windows
# DLL is read with MinGW-w64's objdump -p (its export name table), an ELF shared object with
# nm -D (its defined dynamic symbols).
set -euo pipefail
library="$1"
shift
[[ -f "$library" ]] || { echo "check-exports: $library is missing" >&2; exit 1; }
if [[ "$(head -c 2 "$library")" == "MZ" ]]; then
  exported="$(x86_64-w64-mingw32-objdump -p "$library" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
         table && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
         table { table = 0 }')"
else
  exported="$(nm -D --defined-only "$library" | awk '{ print $NF }')"
fi
exported="$(sort <<<"$exported" | sed '/^$/d')"
expected="$(printf '%s\n' "$@" | sort)"
if [[ "$exported" != "$expected" ]]; then
  echo "check-exports: $library exports" >&2
  sed 's/^/  /' <<<"${exported:-(nothing)}" >&2
  echo "but must export exactly" >&2
  sed 's/^/  /' <<<"$expected" >&2
  exit 1
fi
echo "check-exports: $(basename "$library") exports exactly: $(tr '\n' ' ' <<<"$expected")"
