#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), outside the main gcc build, and runs each for
# a bounded time on its seed corpus. A finding fails the run; its input is
# left in the artifacts directory.
#
#   tests/fuzz/run.sh [SECONDS [OTHER_SECONDS]]
#
#   SECONDS        the stream-driver program target (default 60)
#   OTHER_SECONDS  each of the other targets, which run side by side after
#                  it (default 30)
#   KIVAPI_FUZZ_DIR sets the build directory (default build/fuzz),
#   KIVAPI_FUZZ_JOBS the parallel workers of the program target (1)
#
# The targets:
#   strmdrv       programs of datagrams, requests, cancels and timer turns
#                 for one stream object (FuzzProgram.h)
#   wideaccess    the access engine with LBAs and counts across 64 bits;
#                 every write chunk carries the host's bytes for its LBA
#                 and an operation that ends with 0 leaves the unit's bytes
#                 equal to the host's
#   recvloop      the receive thread on its real socket, datagrams longer
#                 than its buffer included (in a private network namespace)
#   openclose     open and close with any adapter setting (in a namespace)
#   mapfile       kivctl's map-file parsers: its own maps round trip through its
#                 writer, ddrescue's cover the run they give
#   tracescanner  kivctl's trace scanner, whole or cut anywhere
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
others=${2:-30}
dir=${KIVAPI_FUZZ_DIR:-$root/build/fuzz}
jobs=${KIVAPI_FUZZ_JOBS:-1}
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++
fuzz=$root/tests/fuzz

mkdir -p "$dir/obj" "$dir/artifacts"
lib="$root/KivAPI"
kivctl="$root/tools/kivctl"
# The targets reach the engine through the tests' seam (tests/support/).
common="-std=c++20 -g -O1 -I$lib -I$lib/include -I$lib/contracts -I$kivctl -I$root/tests -DKIVAPI_BUILDING -pthread"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# One object per source, rebuilt when the source (or a header) is newer.
object() {
  src=$1
  obj="$dir/obj/$(echo "$src" | sed "s|^$root/||; s|/|_|g").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] ||
     [ -n "$(find "$lib" "$kivctl" "$fuzz" "$root/tests/support" -name '*.h' -newer "$obj" | head -1)" ]; then
    "$cxx" $common $san -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  echo "$obj"
}
objects() {
  for src in "$@"; do object "$src"; done | tr '\n' ' '
}

# The library as it ships; the program targets never open the stream and
# take stub threads, the socket targets the real ones.
libobjs=$(objects $(ls "$lib"/api/*.cpp "$lib"/stream/*.cpp "$lib"/trace/*.cpp "$lib"/protocol/*.cpp \
                      "$lib"/store/*.cpp "$lib"/platform/*.cpp "$lib"/platform/posix/*.cpp \
                      "$lib"/contracts/KivRegistryTree.cpp |
                    grep -v '/platform/posix/Thread.cpp$'))
threads=$(object "$lib/platform/posix/Thread.cpp")
stubs=$(object "$fuzz/FuzzThread.cpp")
program=$(object "$fuzz/FuzzProgram.cpp")
net=$(objects "$fuzz/FuzzNet.cpp" "$lib/contracts/KivPrivateNet.cpp")
mapobjs=$(objects "$kivctl/MapFile.cpp" "$kivctl/RangeMap.cpp")
scanobjs=$(objects "$kivctl/TraceScanner.cpp" "$kivctl/LossLedger.cpp")

link() {
  out=$1
  shift
  "$cxx" $common $san -fsanitize=fuzzer "$@" -o "$dir/$out"
}
link fuzz_strmdrv $libobjs $stubs $program "$fuzz/FuzzTarget.cpp"
link fuzz_wideaccess $libobjs $stubs "$fuzz/WideAccessTarget.cpp"
link fuzz_recvloop $libobjs $threads $net "$fuzz/RecvLoopTarget.cpp"
link fuzz_openclose $libobjs $threads $net "$fuzz/OpenCloseTarget.cpp"
link fuzz_mapfile $mapobjs "$fuzz/MapFileTarget.cpp"
link fuzz_tracescanner $scanobjs "$fuzz/TraceScannerTarget.cpp"
"$cxx" $common $san $libobjs $stubs $program "$fuzz/MakeSeeds.cpp" -o "$dir/make_seeds"
"$dir/make_seeds" "$dir/seeds"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1

# Runs target $1 for $2 seconds; the first corpus directory collects what
# the fuzzer finds, the others (seeds, past findings) only feed it. The
# fuzzer's progress goes to fuzz-NAME.log.
run_target() {
  name=$1
  secs=$2
  shift 2
  wrap=""
  case $name in recvloop|openclose) wrap="$root/tests/netns-run.sh" ;; esac
  mkdir -p "$dir/corpus-$name"
  set -- "$dir/corpus-$name" "$@"
  [ -d "$fuzz/regressions/$name" ] && set -- "$@" "$fuzz/regressions/$name"
  (cd "$dir" && $wrap "$dir/fuzz_$name" -max_total_time="$secs" -max_len=8192 -timeout=10 \
      -rss_limit_mb=2048 $extra -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
      "$@" >"$dir/fuzz-$name.log" 2>&1)
}

report() {
  name=$1
  rc=$2
  if [ "$rc" -ne 0 ]; then
    cat "$dir/fuzz-$name.log" >&2
    echo "fuzz $name: a finding; its input is in $dir/artifacts" >&2
    return 1
  fi
  echo "fuzz $name:"
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::number_of_executed_units)' \
    "$dir/fuzz-$name.log" || tail -n 5 "$dir/fuzz-$name.log"
}

# The program target first, alone, with the workers asked for.
extra=""
[ "$jobs" -gt 1 ] && extra="-jobs=$jobs -workers=$jobs"
rc=0
run_target strmdrv "$seconds" "$dir/seeds" || rc=$?
report strmdrv "$rc" || exit 1

# The others side by side: two of them mostly wait on sockets and threads.
extra=""
pids=""
for name in wideaccess recvloop openclose mapfile tracescanner; do
  (
    set +e
    run_target "$name" "$others" "$fuzz/corpus/$name"
    echo $? >"$dir/rc-$name"
  ) &
  pids="$pids $!"
done
wait $pids
failed=0
for name in wideaccess recvloop openclose mapfile tracescanner; do
  report "$name" "$(cat "$dir/rc-$name")" || failed=1
done
exit "$failed"
