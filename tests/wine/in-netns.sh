#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# One part of the Wine run, inside a private network namespace of its own
# (run-wine-tests.sh starts it with `unshare -rn`). Simulated units are the
# Linux kivsim on 127.0.0.2 and up, in the same namespace.
#
#   in-netns.sh suite       WORK MINGW LINUX   the Windows test suite, the example, kivctl.exe
#   in-netns.sh trace-wine  WORK MINGW LINUX   the fixed trace scenario, KivAPI.dll under Wine
#   in-netns.sh trace-linux WORK MINGW LINUX   the same scenario, libKivAPI.so
#   in-netns.sh winsim      WORK MINGW LINUX   kivsim.exe under Wine: the example hosts
#                                              and kivctl.exe under Wine, and the Linux
#                                              library, against it
#
# WORK/prefix is the Wine prefix that run-wine-tests.sh prepared; a Wine part
# works on a copy of its own, with its own wineserver started here, and checks
# that the server lives in this namespace before any Windows program runs:
# Wine makes a program's sockets inside wineserver, so a server outside would
# send the DLL's broadcasts on the machine's own network.
set -eu
mode=$1
work=$2
mingw=$3
linux=$4
here=$(cd "$(dirname "$0")" && pwd)
dir=$work/$mode
mkdir -p "$dir"
cd "$dir"

kivsim=$linux/tools/kivsim/kivsim
sims=""

say() { echo "[$mode] $*"; }
. "$here/namespace.sh"

cleanup() {
  for pid in $sims; do kill "$pid" 2>/dev/null || true; done
  for pid in $sims; do wait "$pid" 2>/dev/null || true; done
  stop_wineserver
}
trap cleanup EXIT
# A signal ends the script through its exit trap, so nothing is left running.
trap 'exit 1' INT TERM HUP

# Starts one kivsim process; its units are there once it has printed them.
start_units() {
  name=$1
  shift
  "$kivsim" --duration 600 "$@" >"$dir/kivsim-$name.log" 2>&1 &
  pid=$!
  sims="$sims $pid"
  i=0
  until grep -q '^kivsim: unit ' "$dir/kivsim-$name.log"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "[$mode] kivsim $name did not start" >&2
      cat "$dir/kivsim-$name.log" >&2
      exit 1
    fi
    sleep 0.05
  done
}

stop_units() {
  for pid in $sims; do kill "$pid" 2>/dev/null || true; done
  for pid in $sims; do wait "$pid" 2>/dev/null || true; done
  sims=""
}

# The trace scenario's two units (see scenario/TraceScenario.cpp).
start_trace_units() {
  start_units A --addr 127.0.0.2 --zek 0xA00 --pattern-units 8589934592 --rate 1000000 \
    --summary 1:100 --summary 2:50 --summary 9:1099511627776 --drop data@515 \
    --delay status=1 --delay announcement=1 --delay-ms 50
  start_units B --addr 127.0.0.3 --zek 0xB00 --drop data=1 --drop response=1 --drop status=1 \
    --delay announcement=1 --delay-ms 250
}

# Writes "name ok" or "name FAILED" to results for every check.
result() {
  if [ "$2" -eq 0 ]; then
    echo "$1 ok" >>"$dir/results"
    say "$1: ok"
  else
    echo "$1 FAILED" >>"$dir/results"
    say "$1: FAILED"
  fi
}

run_suite() {
  # The units of suite/WineTest.h, told apart by ZEK.
  start_units trio --units 3 --zek 0x100 --terminal 0x10 \
    --summary 1:100 --summary 2:50 --summary 9:1099511627776
  # 12 MB/s: below what the DLL takes in under Wine, so that the losses are
  # the ones asked for, not an overflowing socket buffer.
  start_units lossy --addr 127.0.0.10 --zek 0x200 --pattern-units 17179869184 --seed 8 --rate 12000000 \
    --drop data=0.003 --duplicate data=0.003 --reorder data=0.003 --drop response@1
  start_units mute --addr 127.0.0.11 --zek 0x300 --drop data=1 --drop response=1 --drop status=1
  start_units slow --addr 127.0.0.12 --zek 0x400 --rate 2000000
  start_units four --addr 127.0.0.13 --zek 0x500 --bad-range 150:2:4
  rc=0
  timeout 300 wine "$mingw/tests/wine/wine_tests.exe" --gtest_color=no >"$dir/wine_tests.log" 2>&1 || rc=$?
  tr -d '\r' <"$dir/wine_tests.log" | grep -E '^\[  (PASSED|FAILED)|^\[  FAILED  \]|tests ran' || true
  result "windows test suite" "$rc"
  [ "$rc" -eq 0 ] || tr -d '\r' <"$dir/wine_tests.log" | tail -n 200
  stop_units
}

# The example host, built against KivAPI.lib: it lists the units and reads
# 2000 units from above 4 Gi units, which must be kivsim's pattern exactly.
run_example() {
  start_units pair --units 2 --pattern-units 8589934592
  lba=0x100000010
  rc=0
  timeout 60 wine "$mingw/examples/list_and_read.exe" -t 3 "$lba" 2000 example.bin >example.log 2>&1 || rc=$?
  tr -d '\r' <example.log >example.txt
  "$linux/tests/wine/wine_pattern_file" "$lba" 2000 expected.bin
  # The library's trace shares stdout and its markers ("\nS=...; ") end
  # without a newline, so the host's lines may follow one on the same line.
  if [ "$rc" -eq 0 ] && cmp -s example.bin expected.bin &&
    grep -q 'example: 2 units$' example.txt &&
    grep -q 'example: block 0: LBA 4294967312, 128 units, first unit status 00$' example.txt &&
    grep -q 'example: read 2000 units from LBA 4294967312 in 16 blocks, result 0$' example.txt; then
    result "example host" 0
  else
    result "example host" 1
    grep 'example:' example.txt | head -n 40
  fi
}

# The Microsoft-ABI host, when the cross build made it (same units).
run_msvc_host() {
  exe=$mingw/tests/wine/msvc/msvc_host.exe
  if [ ! -f "$exe" ]; then
    say "msvc_host.exe was not built; skipped"
    echo "msvc host skipped" >>"$dir/results"
    return
  fi
  rc=0
  timeout 60 wine "$exe" >msvc-host.log 2>&1 || rc=$?
  tr -d '\r' <msvc-host.log | grep '^msvc host:' | grep -v ': ok: ' || true
  result "Microsoft-ABI host" "$rc"
}

# kivctl.exe, when the cross build made it: list the units, read a run.
run_kivctl() {
  exe=$mingw/tools/kivctl/kivctl.exe
  if [ ! -f "$exe" ]; then
    say "kivctl.exe was not built; skipped"
    echo "kivctl skipped" >>"$dir/results"
    stop_units
    return
  fi
  cp "$mingw/KivAPI/KivAPI.dll" "$(dirname "$exe")/" 2>/dev/null || true
  rc=0
  timeout 60 wine "$exe" list >kivctl-list.log 2>&1 || rc=$?
  tr -d '\r' <kivctl-list.log >kivctl-list.txt
  if [ "$rc" -eq 0 ] && grep -q '127\.0\.0\.2' kivctl-list.txt && grep -q '127\.0\.0\.3' kivctl-list.txt; then
    result "kivctl list" 0
  else
    result "kivctl list" 1
    tail -n 40 kivctl-list.txt
  fi
  rc=0
  timeout 60 wine "$exe" read 127.0.0.3 --lba 0x100000010 --count 2000 -o kivctl.bin --progress none \
    >kivctl-read.log 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && cmp -s kivctl.bin expected.bin; then
    result "kivctl read" 0
  else
    result "kivctl read" 1
    tr -d '\r' <kivctl-read.log | tail -n 40
  fi
  stop_units
}

run_trace_wine() {
  start_trace_units
  rc=0
  timeout 120 wine "$mingw/tests/wine/wine_trace_scenario.exe" >trace.txt 2>trace.err || rc=$?
  cat trace.err
  result "trace scenario under Wine" "$rc"
}

# kivsim.exe under Wine at 127.0.0.1, the one address a Wine unit can send
# from; it is there once it has printed its unit.
start_winsim() {
  name=$1
  shift
  : >"$dir/kivsim-$name.log"
  wine "$mingw/tools/kivsim/kivsim.exe" --addr 127.0.0.1 "$@" >>"$dir/kivsim-$name.log" 2>&1 &
  pid=$!
  sims="$sims $pid"
  i=0
  until tr -d '\r' <"$dir/kivsim-$name.log" | grep -q '^kivsim: unit 127\.0\.0\.1:52293$'; do
    i=$((i + 1))
    if [ "$i" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "[$mode] kivsim.exe $name did not start" >&2
      cat "$dir/kivsim-$name.log" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# Compares what a host read with kivsim's pattern; names the check.
same_as_pattern() { # check name, file read, lba, count, host log
  "$linux/tests/wine/wine_pattern_file" "$3" "$4" "$dir/pattern-$3-$4.bin"
  if [ "$6" -eq 0 ] && cmp -s "$2" "$dir/pattern-$3-$4.bin"; then
    result "$1" 0
  else
    result "$1" 1
    tr -d '\r' <"$5" | grep -v '^S=\|^s*$' | tail -n 30
  fi
}

run_winsim() {
  start_winsim plain --pattern-units 8589934592 --summary 1:100 --summary 9:7 --duration 300
  lba=0x100000010
  rc=0
  timeout 60 wine "$mingw/examples/list_and_read.exe" -t 3 "$lba" 2000 example.bin >example.log 2>&1 || rc=$?
  same_as_pattern "example host against kivsim.exe" example.bin "$lba" 2000 example.log "$rc"
  rc=0
  timeout 60 wine "$mingw/examples/cxx_read.exe" -t 3 "$lba" 3000 cxx.bin >cxx.log 2>&1 || rc=$?
  same_as_pattern "C++ example host against kivsim.exe" cxx.bin "$lba" 3000 cxx.log "$rc"

  ctl=$mingw/tools/kivctl/kivctl.exe
  cp "$mingw/KivAPI/KivAPI.dll" "$(dirname "$ctl")/" 2>/dev/null || true
  rc=0
  timeout 60 wine "$ctl" list >kivctl-list.log 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && tr -d '\r' <kivctl-list.log | grep -q '^0  127\.0\.0\.1 '; then
    result "kivctl.exe list of kivsim.exe" 0
  else
    result "kivctl.exe list of kivsim.exe" 1
    tr -d '\r' <kivctl-list.log | tail -n 20
  fi
  rc=0
  timeout 60 wine "$ctl" read 127.0.0.1 --lba "$lba" --count 2000 -o kivctl.bin --progress none \
    >kivctl-read.log 2>&1 || rc=$?
  same_as_pattern "kivctl.exe read of kivsim.exe" kivctl.bin "$lba" 2000 kivctl-read.log "$rc"
  # A write that kivsim.exe stores and kivctl.exe reads back.
  "$linux/tests/wine/wine_pattern_file" 77 3000 to-write.bin
  rc=0
  timeout 60 wine "$ctl" write 127.0.0.1 --lba 5000 -i to-write.bin --verify --progress none \
    >kivctl-write.log 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && tr -d '\r' <kivctl-write.log | grep -q '^verified: '; then
    result "kivctl.exe write to kivsim.exe" 0
  else
    result "kivctl.exe write to kivsim.exe" 1
    tr -d '\r' <kivctl-write.log | tail -n 20
  fi

  # The Linux library against kivsim.exe: its own registry tree, bound to
  # 127.0.0.1 too (another port).
  key=$dir/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK
  mkdir -p "$key"
  printf '127.0.0.1\0' >"$key/KivNetworkAdapterIpAddress"
  lctl=$linux/tools/kivctl/kivctl
  rc=0
  KIVAPI_REGISTRY_ROOT=$dir/registry timeout 60 "$lctl" read 127.0.0.1 --lba "$lba" --count 20000 \
    -o linux.bin --progress none >linux-read.log 2>&1 || rc=$?
  same_as_pattern "Linux library reads kivsim.exe" linux.bin "$lba" 20000 linux-read.log "$rc"
  rc=0
  KIVAPI_REGISTRY_ROOT=$dir/registry timeout 60 "$lctl" map 127.0.0.1 >linux-map.log 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && grep -q '^0      0x01  100$' linux-map.log && grep -q '^1      0x09  7$' linux-map.log; then
    result "Linux library maps kivsim.exe" 0
  else
    result "Linux library maps kivsim.exe" 1
    cat linux-map.log
  fi
  stop_units

  # The same faults as kivsim's: loss, duplicates and reordering of the
  # data, a lost and duplicated write chunks, which the library must mend
  # byte for byte. One lost chunk costs the library's 6 s resend.
  start_winsim faulty --pattern-units 8589934592 --seed 5 --duration 120 \
    --drop data=0.01 --duplicate data=0.01 --reorder data=0.01 --drop response@1 \
    --drop in:data@3 --duplicate in:data=0.02
  rc=0
  KIVAPI_REGISTRY_ROOT=$dir/registry timeout 60 "$lctl" read 127.0.0.1 --lba 1000 --count 20000 \
    -o faulty.bin --progress none >faulty-read.log 2>&1 || rc=$?
  same_as_pattern "Linux library reads a lossy kivsim.exe" faulty.bin 1000 20000 faulty-read.log "$rc"
  "$linux/tests/wine/wine_pattern_file" 300 2000 faulty-write.bin
  rc=0
  KIVAPI_REGISTRY_ROOT=$dir/registry timeout 60 "$lctl" write 127.0.0.1 --lba 300 -i faulty-write.bin \
    --verify --progress none >faulty-write.log 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && grep -q '^verified: ' faulty-write.log; then
    result "Linux library writes to a lossy kivsim.exe" 0
  else
    result "Linux library writes to a lossy kivsim.exe" 1
    tail -n 20 faulty-write.log
  fi
  # Ctrl-C (SIGINT, which Wine hands to the program as its console's
  # Ctrl-C) stops it, and it prints its statistics: the faults were applied.
  for pid in $sims; do kill -INT "$pid" 2>/dev/null || true; done
  i=0
  until tr -d '\r' <"$dir/kivsim-faulty.log" | grep -q '^total: ' || [ "$i" -ge 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  stop_units
  stats=$(tr -d '\r' <"$dir/kivsim-faulty.log" | grep '^total: ' || true)
  dropped=$(echo "$stats" | sed -n 's/.*, dropped \([0-9]*\),.*/\1/p')
  if [ -n "$dropped" ] && [ "$dropped" -gt 0 ] && echo "$stats" | grep -q 'duplicated [1-9]'; then
    result "kivsim.exe faults and statistics" 0
  else
    result "kivsim.exe faults and statistics" 1
    tr -d '\r' <"$dir/kivsim-faulty.log" | tail -n 5
  fi
}

run_trace_linux() {
  # The POSIX registry: a directory tree of this run's own.
  key=$dir/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK
  mkdir -p "$key"
  printf '127.0.0.1\0' >"$key/KivNetworkAdapterIpAddress"
  export KIVAPI_REGISTRY_ROOT=$dir/registry
  start_trace_units
  rc=0
  timeout 120 "$linux/tests/wine/wine_trace_scenario" >trace.txt 2>trace.err || rc=$?
  cat trace.err
  result "trace scenario on Linux" "$rc"
}

require_private_netns
: >"$dir/results"
case $mode in
  suite)
    start_wineserver
    bind_dll_to_loopback
    run_suite
    run_example
    run_msvc_host
    run_kivctl
    ;;
  trace-wine)
    start_wineserver
    bind_dll_to_loopback
    run_trace_wine
    ;;
  trace-linux)
    run_trace_linux
    ;;
  winsim)
    start_wineserver
    bind_dll_to_loopback
    run_winsim
    ;;
  *)
    echo "unknown part $mode" >&2
    exit 2
    ;;
esac
if [ -n "$wineserver_pid" ]; then
  check_wineserver
fi
