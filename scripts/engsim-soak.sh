#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The engine's simulation for a while, outside the test command: every unit
# model and fault mix in turn, fresh seeds, figures every 10 seconds and a
# replay line for every failure.
#   scripts/engsim-soak.sh [SECONDS] [SEED_BASE]   (default 300 s, a seed from the clock)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${SIM_ENGINE:-$here/build/linux/tests/engsim}
seconds=${1:-300}
if [ $# -ge 2 ]; then
    exec "$here/tests/netns-run.sh" "$bin" --soak "$seconds" --seed-base "$2"
fi
exec "$here/tests/netns-run.sh" "$bin" --soak "$seconds"
