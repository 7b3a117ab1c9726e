#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Figures of what a hostile peer costs the library, with the command lines
# that give them, for any build of the library:
#   flood     a 64 MiB read while status "1" reports come from the unit's
#             address as fast as one thread sends them: the read's time, the
#             access requests the unit served, the data datagrams it sent;
#             from a unit at its most, and at 50 MB/s (the flood comes from
#             the unit's own socket, so it has more room beside a slower unit)
#   endless   a unit that never ends a read, at 10 MB/s, and a host that
#             never drains: the queue and the RSS after 20 s (and 40 s), for
#             a read of no count and one of 1000 units, and with
#             KIVAPI_QUEUE_BLOCKS=1024
#   registry  4096 made-up units announce themselves; then a real unit
#             answers up to 10 discoveries: is it listed
#
#   bench/hostile-figures.sh [--build DIR] [--lib DIR]
#
# --lib DIR takes libKivAPI.so from DIR instead of the build's (a copy of
# another build's library, to compare: the program uses the exports alone).
# Each run is in a private network namespace with only loopback up; the
# library is bound to 127.0.0.1 through a registry of the program's own.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build/linux"
lib=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --lib) lib=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/hostile-figures.sh [--build DIR] [--lib DIR]" >&2; exit 2 ;;
  esac
done
prog=$build/bench/hostile_peers
[ -x "$prog" ] || { echo "hostile-figures: missing $prog: build first" >&2; exit 2; }
lib=${lib:-$build/KivAPI}

run() {
  echo "\$ LD_LIBRARY_PATH=$lib ${1:+$1 }unshare -rn sh -c 'ip link set lo up && exec hostile_peers $2'"
  env LD_LIBRARY_PATH="$lib" ${1:+$1} timeout 120 unshare -rn sh -c "ip link set lo up && exec $prog $2"
}

run "" flood
run "" "flood 50000000"
run "" "endless 0 20"
run "" "endless 0 40"
run "" "endless 1000 20"
run KIVAPI_QUEUE_BLOCKS=1024 "endless 0 20"
run "" registry
