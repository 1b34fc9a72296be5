#!/usr/bin/env bash
# make-machine.sh BIN_DIR TARGET: a fresh copy of the example machine at TARGET, with the built
# agent libraries installed where the agent's installer puts them.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "$1" && pwd)"
target="$2"
rm -rf "$target"
mkdir -p "$(dirname "$target")"
cp -a examples/machine "$target"
# Owner-only: the registry, the logs and the agent's configuration (with its proxy password)
# are nobody else's to read.
chmod -R go-rwx "$target"
agent="$target/drives/C/Program Files/Quorvex/QVAgent"
ln -sf "$bin/libRelaybus.so" "$agent/Relaybus.dll"
ln -sf "$bin/libquillog.so" "$agent/quillog.dll"
