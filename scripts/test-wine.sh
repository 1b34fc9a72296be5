#!/usr/bin/env bash
# The Windows leg: builds the Windows libraries from Debian's sources (cached), cross-builds the
# portable pieces, the module library and the agent's parts around it (the broker and logging
# libraries, the service host, the control tool, the kernel-mode driver) with MinGW-w64 (preset
# "mingw", warnings as errors), checks the libraries' exports and every file's imports, and runs the contract tests and the
# end-to-end suite (Agent.*) under Wine, in a fresh Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/setup-wine.sh
windows_deps="$(bash scripts/setup-windows-deps.sh | tail -n 1)"
if ! /usr/lib/wine/wine64 --version >/dev/null 2>&1; then
  echo "test-wine: Wine does not start on this machine" >&2
  exit 1
fi
cmake --preset mingw -DOVX_WINDOWS_DEPS="$windows_deps" -DOVX_WINDOWS_MODULE=ON >/dev/null
cmake --build --preset mingw -j "$(bash scripts/jobs.sh)"
bash scripts/check-exports.sh build/mingw/bin/ovxhardening.dll Execute ReturnAPIInterfaceVersion
# The agent's libraries hand out their one instance through their factory and nothing else.
bash scripts/check-exports.sh build/mingw/bin/Relaybus.dll GetEventQueueInstance
bash scripts/check-exports.sh build/mingw/bin/quillog.dll GetQuillogInstance
# The agent's programs and libraries import Windows' DLLs only, and the one Boost.Thread the host
# and the module share by design.
bash scripts/check-imports.sh x86_64-w64-mingw32-objdump --shared ovx_boost_thread.dll \
  build/mingw/bin/{ovxhardening.dll,Relaybus.dll,quillog.dll,ovx_boost_thread.dll,ovx-host.exe,ovxctl.exe}
ctest --preset mingw
