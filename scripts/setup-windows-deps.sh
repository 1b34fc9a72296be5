#!/usr/bin/env bash
# Builds the compiled libraries of the Windows module (Boost serialization, thread and chrono;
# pugixml) for MinGW-w64 from Debian's own source packages, at the versions installed for the
# Linux build, into a cache folder outside the clone:
#   ${OVX_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovx-windows-deps}/<versions>
# The folder's name holds the packages', the cross compiler's and this recipe's versions, so a
# second run finds it and does nothing. <cache>/current points at the last one built; the
# toolchain file (cmake/mingw-w64.cmake) looks there unless OVX_WINDOWS_DEPS names a folder.
# Prints the folder on its last line. Adds a deb-src entry for the archive the machine already
# uses when none is there. GoogleTest needs nothing here: the build takes /usr/src/googletest.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cache_root="${OVX_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovx-windows-deps}"
recipe_files=("$repo/scripts/setup-windows-deps.sh" "$repo/cmake/mingw-w64.cmake" "$repo"/cmake/windows-deps/*)

SUDO=""
[[ "$(id -u)" -ne 0 ]] && SUDO="sudo"

say() { echo "setup-windows-deps: $*" >&2; }

bash "$repo/scripts/apt-install.sh" setup-windows-deps >&2 \
  dpkg-dev patch cmake ninja-build libboost1.74-dev libpugixml-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64

installed_version() { dpkg-query -W -f="\${$2}" "$1"; }
boost_version="$(installed_version libboost1.74-dev source:Version)"
pugixml_version="$(installed_version libpugixml-dev source:Version)"
compiler_version="$(installed_version g++-mingw-w64-x86-64-posix Version)"
runtime_version="$(installed_version mingw-w64-x86-64-dev Version)"
recipe="$(cat "${recipe_files[@]}" | sha256sum | cut -c1-12)"
key="boost1.74_${boost_version}-pugixml_${pugixml_version}-mingw_${compiler_version}_${runtime_version}-${recipe}"
key="${key//[^A-Za-z0-9._+-]/_}"
prefix="$cache_root/$key"

finish() {
  [[ "$(readlink "$cache_root/current" 2>/dev/null)" == "$key" ]] || ln -sfn "$key" "$cache_root/current"
  echo "$prefix"
  exit 0
}
[[ -f "$prefix/.complete" ]] && finish

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
[[ -f "$prefix/.complete" ]] && finish

# deb-src entries mirroring the machine's own Debian entries (its release's suites only, so
# that other vendors' archives, which may carry no sources, are left alone).
add_source_entries() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || { say "no release codename in /etc/os-release"; exit 1; }
  local stanzas="" lines=""
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" && "$file" != */ovx-deb-src.sources ]] || continue
    stanzas+="$(awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && suites ~ ("(^| )" codename "([ -]|$)") && enabled !~ /^no$/)
          printf "%s\n", stanza
        stanza = ""; types = ""; suites = ""; enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      {
        line = $0
        if (tolower($1) == "types:") { types = substr(line, index(line, ":") + 1); line = "Types: deb-src" }
        if (tolower($1) == "suites:") suites = substr(line, index(line, ":") + 1)
        if (tolower($1) == "enabled:") enabled = $2
        stanza = stanza line "\n"
      }
      END { flush() }' "$file")"$'\n'
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" && "$file" != */ovx-deb-src.list ]] || continue
    lines+="$(awk -v codename="$codename" '$1 == "deb" && $0 ~ (" " codename "([ -]|$)") { $1 = "deb-src"; print }' "$file")"$'\n'
  done
  stanzas="$(sed '/^$/N;/^\n$/D' <<<"$stanzas")"
  lines="$(sed '/^$/d' <<<"$lines")"
  [[ -n "$stanzas$lines" ]] || { say "no Debian $codename entry in /etc/apt to add sources for"; exit 1; }
  say "adding deb-src entries for the machine's Debian archive"
  [[ -n "$stanzas" ]] && $SUDO tee /etc/apt/sources.list.d/ovx-deb-src.sources <<<"$stanzas" >/dev/null
  [[ -n "$lines" ]] && $SUDO tee /etc/apt/sources.list.d/ovx-deb-src.list <<<"$lines" >/dev/null
  $SUDO apt-get update -qq
}
has_source() { apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $2\$"; }
if ! has_source boost1.74 "$boost_version" || ! has_source pugixml "$pugixml_version"; then
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    add_source_entries
  else
    $SUDO apt-get update -qq
  fi
  for package in "boost1.74 $boost_version" "pugixml $pugixml_version"; do
    # shellcheck disable=SC2086
    has_source $package || { say "the archive has no source of ${package/ /=}"; exit 1; }
  done
fi

# Unfinished builds of earlier runs (this one holds the lock) only take space.
rm -rf "$cache_root"/*.work
work="$prefix.work"
mkdir -p "$work/sources"
say "fetching boost1.74=$boost_version and pugixml=$pugixml_version"
log="$work/build.log"
step() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; say "failed; the whole log is $log"; exit 1; }; }
# apt downloads as its own user, who must be able to write there.
chmod 777 "$work/sources"
step bash -c 'cd "$1" && shift && apt-get source --only-source "$@"' fetch "$work/sources" \
  "boost1.74=$boost_version" "pugixml=$pugixml_version"
boost_source="$(find "$work/sources" -maxdepth 1 -type d -name 'boost1.74-*' | head -1)"
pugixml_source="$(find "$work/sources" -maxdepth 1 -type d -name 'pugixml-*' | head -1)"
[[ -d "$boost_source" && -d "$pugixml_source" ]] || { say "the source packages did not unpack in $work/sources"; exit 1; }
# Boost's type registries need an order that holds with MinGW-w64's type_info (see the patch).
step patch -d "$boost_source" -p1 --forward -i "$repo/cmake/windows-deps/boost-typeid-order.patch"

# Each library's headers live in libs/*/include (libs/numeric/*/include); one folder for all.
mkdir -p "$work/boost-headers"
for headers in "$boost_source"/libs/*/include "$boost_source"/libs/numeric/*/include; do
  if [[ -d "$headers/boost" ]]; then cp -alf "$headers/." "$work/boost-headers/"; fi
done

say "building for MinGW-w64 in $work"
step cmake -S "$repo/cmake/windows-deps" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DOVX_WINDOWS_DEPS=NONE -DCMAKE_INSTALL_PREFIX="$work/prefix" \
  -DBOOST_SOURCE="$boost_source" -DBOOST_HEADERS="$work/boost-headers" -DPUGIXML_SOURCE="$pugixml_source"
step cmake --build "$work/build" -j "${OVX_JOBS:-3}"
step cmake --install "$work/build"
# A static library that carries export directives would add its names to every DLL linking it.
for library in "$work/prefix"/lib/*.a; do
  if x86_64-w64-mingw32-objdump -s -j .drectve "$library" 2>/dev/null |
    awk '/^ [0-9a-f]+ / { printf "%s", substr($0, 44) }' | grep -q -- "-export:"; then
    say "$(basename "$library") carries export directives"
    exit 1
  fi
done
{
  echo "boost1.74 $boost_version"
  echo "pugixml $pugixml_version"
  echo "g++-mingw-w64-x86-64-posix $compiler_version"
  echo "mingw-w64-x86-64-dev $runtime_version"
} >"$work/prefix/versions.txt"
touch "$work/prefix/.complete"
rm -rf "$prefix"
mv "$work/prefix" "$prefix"
rm -rf "$work"
finish
