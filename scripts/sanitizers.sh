#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the library, kivsim and the test programs with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with ThreadSanitizer, and runs the unit,
# end-to-end, C++ wrapper, integrity, stress and fuzz-replay tests under
# each. Every sanitizer report ends its test process with a failure, and so
# fails the run. Leak checks stay on: LeakSanitizer works inside the private network
# namespace (unshare -rn), where every test process runs.
#
#   scripts/sanitizers.sh [asan] [tsan]    default: both
#   KIVAPI_SAN_BUILD_ROOT  where the build trees go (default build: build/asan, build/tsan)
#   KIVAPI_SAN_JOBS        parallel compile and test jobs (default: the cores)
set -eu
cd "$(dirname "$0")/.."
root=$PWD
cores=$(nproc)
jobs=${KIVAPI_SAN_JOBS:-$cores}
# Most tests wait on sockets and timers: run more of them than cores.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
builds=${KIVAPI_SAN_BUILD_ROOT:-$root/build}
programs="unit_platform unit_trace unit_store unit_protocol unit_stream unit_api unit_kivsim e2e cxx_wrapper integrity
          stress fuzz_replay fuzz_replay_recvloop fuzz_replay_openclose fuzz_replay_wideaccess"

# The numbers of the registered tests whose program is one of ours, as the
# list that ctest -I takes.
select_tests() {
  ctest --test-dir "$1" -N --show-only=json-v1 | python3 -c '
import json, os, sys
wanted = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
picked = [str(i + 1) for i, t in enumerate(tests)
          if any(os.path.basename(part) in wanted for part in t.get("command", [])[:2])]
print(",".join(picked))
' $programs
}

# A leak that LeakSanitizer must report inside the namespace: if it stays
# silent there (it needs to stop and inspect the process's threads), every
# leak check of the run would pass unseen.
check_leak_reports() {
  canary=$1/lsan-canary
  printf '%s\n' '#include <cstdlib>' \
    'int main() { void *volatile p = std::malloc(4242); p = nullptr; return 0; }' |
    c++ -x c++ -g -fsanitize=address - -o "$canary"
  if tests/netns-run.sh "$canary" 2>"$canary.log"; then
    echo "LeakSanitizer reported nothing inside the namespace" >&2
    exit 1
  fi
  grep -q "LeakSanitizer: detected memory leaks" "$canary.log" || {
    cat "$canary.log" >&2
    exit 1
  }
}

run() {
  san=$1
  dir=$builds/$san
  echo "== $san: configure and build in $dir"
  cmake --preset "$san" -B "$dir" >/dev/null
  available=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  targets="kivsim"
  for p in $programs; do
    echo "$available" | grep -qx "$p" && targets="$targets $p"
  done
  cmake --build "$dir" -j "$jobs" --target $targets
  [ "$san" = asan ] && check_leak_reports "$dir"
  numbers=$(select_tests "$dir")
  [ -n "$numbers" ] || { echo "no tests found in $dir" >&2; exit 1; }
  echo "== $san: tests"
  ctest --test-dir "$dir" -I "0,0,0,$numbers" -j "$test_jobs" --timeout 600 --output-on-failure
}

for san in ${*:-asan tsan}; do
  case $san in
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run asan ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run tsan ;;
    *)
      echo "unknown sanitizer: $san (asan or tsan)" >&2
      exit 2 ;;
  esac
done
