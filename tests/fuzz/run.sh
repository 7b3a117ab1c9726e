#!/bin/sh
# Builds the fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), outside the main gcc build, and runs it for a
# bounded time on the seed corpus. A finding fails the run; its input is
# left in the artifacts directory.
#
#   tests/fuzz/run.sh [SECONDS]      default 60; KIVAPI_FUZZ_DIR sets the
#                                    build directory (default build/fuzz),
#                                    KIVAPI_FUZZ_JOBS the parallel workers (1)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
dir=${KIVAPI_FUZZ_DIR:-$root/build/fuzz}
jobs=${KIVAPI_FUZZ_JOBS:-1}
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++

mkdir -p "$dir/obj" "$dir/corpus" "$dir/artifacts"
lib="$root/KivAPI"
# The library as it ships, but for the threads: the fuzz programs never
# open the stream.
srcs=$(ls "$lib"/api/*.cpp "$lib"/stream/*.cpp "$lib"/protocol/*.cpp "$lib"/store/*.cpp \
          "$lib"/platform/posix/*.cpp | grep -v '/platform/posix/Thread.cpp$')
common="-std=c++20 -g -O1 -I$lib -I$lib/api -DKIVAPI_BUILDING -pthread"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# One object per source, rebuilt when the source is newer.
objs=""
for src in $srcs "$root/tests/fuzz/FuzzProgram.cpp" "$root/tests/fuzz/FuzzThread.cpp"; do
  obj="$dir/obj/$(echo "$src" | sed "s|^$root/||; s|/|_|g").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$lib" "$root/tests/fuzz" -name '*.h' -newer "$obj" | head -1)" ]; then
    "$cxx" $common $san -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objs="$objs $obj"
done
"$cxx" $common $san -fsanitize=fuzzer $objs "$root/tests/fuzz/FuzzTarget.cpp" -o "$dir/fuzz_strmdrv"
"$cxx" $common $san $objs "$root/tests/fuzz/MakeSeeds.cpp" -o "$dir/make_seeds"

"$dir/make_seeds" "$dir/seeds"
# The first corpus directory collects what the fuzzer finds; the seeds and
# the inputs of past findings only feed it.
set -- "$dir/corpus" "$dir/seeds"
[ -d "$root/tests/fuzz/regressions" ] && set -- "$@" "$root/tests/fuzz/regressions"
# Parallel workers write their logs (fuzz-N.log) into the build directory.
parallel=""
[ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
cd "$dir"
# The fuzzer's progress goes to fuzz.log; the run shows its last lines and
# the final figures, and the whole report when it finds something.
rc=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  "$dir/fuzz_strmdrv" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    $parallel -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$@" \
    >"$dir/fuzz.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$dir/fuzz.log" >&2
  echo "fuzz: a finding; its input is in $dir/artifacts" >&2
  exit "$rc"
fi
grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::)' "$dir/fuzz.log" || tail -n 5 "$dir/fuzz.log"
