#!/bin/sh
# The main job: build if needed, then run kivctl demo (an embedded simulated
# unit on loopback, imaged and verified; nothing leaves 127.0.0.0/8).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
[ -f build/linux/CMakeCache.txt ] || cmake --preset linux
cmake --build --preset linux -j "$(nproc)" --target kivctl
exec build/linux/tools/kivctl/kivctl demo "$@"
