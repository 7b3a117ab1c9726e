#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The main job: build if needed, then run kivctl demo (an embedded simulated
# unit on loopback, imaged and verified; nothing leaves 127.0.0.0/8). It
# needs only what kivctl is built with (install-deps.sh --demo): a tree
# already configured for the tests (build/linux) is used as it is, else
# build/demo is configured without the tests and benchmarks.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
if [ -f build/linux/CMakeCache.txt ]; then
  build=build/linux
else
  build=build/demo
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVAPI_BUILD_TESTS=OFF \
      -DKIVAPI_BUILD_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target kivctl
exec "$build/tools/kivctl/kivctl" demo "$@"
