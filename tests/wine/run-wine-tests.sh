#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs KivAPI.dll under Wine: the Windows test suite, the example host,
# kivctl.exe, the fixed trace scenario on both platforms, whose traces must
# be the same bytes, and kivsim.exe under Wine against the Windows hosts and
# the Linux library.
#
#   tests/wine/run-wine-tests.sh MINGW_BUILD_DIR LINUX_BUILD_DIR
#
# MINGW_BUILD_DIR is the cross build (KivAPI.dll, the test programs, the
# example); LINUX_BUILD_DIR the Linux build (kivsim, the scenario's Linux
# twin, the pattern writer). Installs Wine when it is missing. Every part runs
# in a private network namespace with only loopback, each Wine part with a
# wineserver of its own started and checked inside it (in-netns.sh).
set -eu
if [ "$#" -ne 2 ]; then
  echo "usage: $0 MINGW_BUILD_DIR LINUX_BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mingw=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)

install_wine() {
  if command -v wine >/dev/null 2>&1 && command -v wineserver >/dev/null 2>&1 &&
    dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed'; then
    return
  fi
  echo "installing Wine"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get -o DPkg::Lock::Timeout=900 update -q
  # wine64 too: a 64-bit prefix, whose registry view for 32-bit programs is
  # the redirected one of 64-bit Windows, as real hosts have it.
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends wine wine64 wine32:i386 </dev/null
}

need() {
  if [ ! -e "$1" ]; then
    echo "missing $1: build both trees first" >&2
    exit 1
  fi
}

# The traces are compared after what really differs is taken out: the C
# runtime's text-mode standard output on Windows writes \r\n for \n, the
# bound port may differ, and so may the number of throughput lines.
normalise() {
  sed -e 's/\r$//' \
    -e 's/CKivDataStrm Listening on UDP Port [0-9A-F]\{4\}/CKivDataStrm Listening on UDP Port ####/' \
    -e 's/ -\{0,1\}[0-9]\{1,\} Bytes\/Ms;  //g' "$1"
}

compare_traces() {
  win=$work/trace-wine/trace.txt
  lin=$work/trace-linux/trace.txt
  if [ ! -s "$win" ] || [ ! -s "$lin" ]; then
    echo "trace comparison FAILED: a trace is missing or empty"
    return 1
  fi
  # Every line end of the Windows trace is \r\n, and no other \r is in it.
  if [ "$(tr -cd '\r' <"$win" | wc -c)" -ne "$(tr -cd '\n' <"$win" | wc -l)" ] ||
    [ "$(tr -cd '\r' <"$lin" | wc -c)" -ne 0 ]; then
    echo "trace comparison FAILED: unexpected carriage returns"
    return 1
  fi
  normalise "$win" >"$work/trace-wine.norm"
  normalise "$lin" >"$work/trace-linux.norm"
  if cmp -s "$work/trace-wine.norm" "$work/trace-linux.norm"; then
    echo "trace comparison: ok ($(wc -l <"$work/trace-linux.norm") lines, the same bytes on both platforms)"
    return 0
  fi
  echo "trace comparison FAILED: the traces differ (- Wine, + Linux)"
  diff -u "$work/trace-wine.norm" "$work/trace-linux.norm" | head -n 80 || true
  return 1
}

need "$mingw/KivAPI/KivAPI.dll"
need "$mingw/tests/wine/wine_tests.exe"
need "$mingw/tests/wine/wine_trace_scenario.exe"
need "$mingw/examples/list_and_read.exe"
need "$mingw/examples/cxx_read.exe"
need "$mingw/tools/kivsim/kivsim.exe"
need "$linux/tools/kivsim/kivsim"
need "$linux/tests/wine/wine_trace_scenario"
need "$linux/tests/wine/wine_pattern_file"
install_wine

work=$(mktemp -d "${TMPDIR:-/tmp}/kivapi-wine.XXXXXX")
if [ -z "${KIVAPI_WINE_KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM HUP
else
  echo "keeping $work"
fi
export WINEDEBUG=-all

# The prefix is made once per run, in a namespace of its own too (wineboot
# starts Wine's services), and copied by every Wine part.
started=$(date +%s)
if ! timeout 240 unshare -rn sh -c 'ip link set lo up && WINEPREFIX="$1" wineboot -i && WINEPREFIX="$1" wineserver -w' \
  prepare "$work/prefix" >"$work/wineboot.log" 2>&1; then
  echo "preparing the Wine prefix failed:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
# The name of the socket directory the preparing server used, which outlives it.
prep_dir=/tmp/$(cat "$work/prefix/wineserver" 2>/dev/null || true)
case $prep_dir in /tmp/wine-?*) rm -rf "$prep_dir" ;; esac
echo "Wine prefix prepared in $(($(date +%s) - started)) s ($(wine --version))"

# The parts run side by side, each in its own namespace. KIVAPI_WINE_PARTS
# names some of them, for a run by hand.
parts=${KIVAPI_WINE_PARTS:-suite trace-wine trace-linux winsim}
pids=""
for part in $parts; do
  timeout 600 unshare -rn sh "$here/in-netns.sh" "$part" "$work" "$mingw" "$linux" >"$work/$part.log" 2>&1 &
  pids="$pids $!"
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
for part in $parts; do
  cat "$work/$part.log"
done

passed=$(cat "$work"/*/results 2>/dev/null | grep -c ' ok$' || true)
failures=$(cat "$work"/*/results 2>/dev/null | grep -c ' FAILED$' || true)
skipped=$(cat "$work"/*/results 2>/dev/null | grep -c ' skipped$' || true)
# The traces are compared when both scenario parts ran.
case " $parts " in *" trace-wine "*) with_wine=1 ;; *) with_wine=0 ;; esac
case " $parts " in *" trace-linux "*) with_linux=1 ;; *) with_linux=0 ;; esac
if [ "$with_wine" -eq 1 ] && [ "$with_linux" -eq 1 ]; then
  if compare_traces; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
  fi
fi
if [ "$failed" -ne 0 ] && [ "$failures" -eq 0 ]; then
  echo "a part of the Wine run stopped early"
  failures=1
fi
echo "Wine run took $(($(date +%s) - started)) s"
echo "wine: $passed passed, $failures failed, $skipped skipped"
[ "$failures" -eq 0 ]
