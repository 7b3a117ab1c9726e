#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The LAN lab's cases, inside the outer private namespace that
# run-lan-tests.sh made. Each case says what the host sees, and every image
# read or written is compared byte for byte with what the unit holds.
#
#   cases.sh WORK LINUX_BUILD MINGW_BUILD|"" [CASE...]
#
# Cases, and what the host sees:
#   discovery  three units of network A listed across its bridge, read exact
#   adapter    198.19.0.1 lists network B's unit alone; cleared, the library
#              binds to any address and lists network A's (the default route)
#   reboot     a unit back at a new address is listed there alone, and read
#   hundred    100 units on one network, all listed
#   partition  a 3 s cut during a read and during a write, both exact
#   linkdown   the host's link down for 2 s during a read, exact
#   address    the adapter address removed for 2 s during a read, exact
#   delay      1 ms +- 0.5 ms each way: listed, read and written exact
#   loss       1 % and 5 % random loss and loss in bursts, each direction
#              on its own: reads and writes exact, and frames were dropped
#   wine       (with the cross build) kivctl.exe under Wine lists, reads and
#              writes Linux kivsim units and kivsim.exe units
set -eu
work=$1
linux=$2
mingw=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
all="discovery adapter reboot hundred partition linkdown address delay loss"
[ -z "$mingw" ] || all="$all wine"
cases=${*:-$all}
kivsim=$linux/tools/kivsim/kivsim
kivctl=$linux/tools/kivctl/kivctl
pattern=$linux/tests/wine/wine_pattern_file
. "$here/lab.sh"

cleanup() {
  lab_undelay 2>/dev/null || true
  lab_stop_units
}
# A reader that goes away (| head) must not leave the switch running.
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

lab_require_private
lab_networks
: >"$work/results"
mkdir -p "$work/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK"

say() { echo "[lan] $*"; }
result() { # check, rc
  if [ "$2" -eq 0 ]; then
    echo "$1 ok" >>"$work/results"
    say "$1: ok"
  else
    echo "$1 FAILED" >>"$work/results"
    say "$1: FAILED"
  fi
}

# kivctl in the host namespace, with a registry of the lab's own; each run
# bounded in time (the library's own sends stop with it).
ctl() { # seconds, kivctl arguments...
  t=$1
  shift
  ip netns exec host env KIVAPI_REGISTRY_ROOT="$work/registry" timeout "$t" "$kivctl" "$@"
}

adapter() { # address, or --clear
  ctl 10 config adapter "$1" >"$work/config.log" 2>&1
}

# The units a host lists: their addresses, sorted, one line.
listed() {
  ctl 20 --wait "${1:-1500}" list >"$work/list.log" 2>&1 || true
  grep -oE '198\.1[89]\.[0-9]+\.[0-9]+' "$work/list.log" | sort -t . -k 3,3n -k 4,4n | tr '\n' ' '
}

expect_list() { # check, expected addresses ("a b "), wait ms
  got=$(listed "${3:-1500}")
  if [ "$got" = "$2" ]; then
    result "$1" 0
  else
    result "$1" 1
    say "  listed: $got"
    say "  wanted: $2"
    tail -n 20 "$work/list.log"
  fi
}

# Reads COUNT units from LBA of the unit at ADDR and compares them with the
# unit's pattern. With a fault given, the fault starts once the read has
# data and lasts as the fault function decides.
read_exact() { # check, addr, lba, count, [fault function]
  f=$work/read.bin
  rm -f "$f" "$f.map"
  "$pattern" "$3" "$4" "$work/want.bin"
  ctl 120 read "$2" --lba "$3" --count "$4" -o "$f" --progress json >"$work/read.log" 2>&1 &
  pid=$!
  during "$pid" "$work/read.log" "${5:-}" reading
  rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -eq 0 ] && cmp -s "$f" "$work/want.bin" && [ "$fault_rc" -eq 0 ]; then
    result "$1" 0
  else
    result "$1" 1
    say "  kivctl read: exit $rc, fault: $fault_rc"
    grep -v '^{' "$work/read.log" | tail -n 20
  fi
}

# Writes COUNT units of a pattern to LBA, verified by kivctl, then reads
# them back and compares them with the file.
write_exact() { # check, addr, lba, count, [fault function]
  "$pattern" 777 "$4" "$work/put.bin"
  ctl 120 write "$2" --lba "$3" -i "$work/put.bin" --verify --progress json >"$work/write.log" 2>&1 &
  pid=$!
  during "$pid" "$work/write.log" "${5:-}" writing
  rc=0
  wait "$pid" || rc=$?
  rm -f "$work/back.bin" "$work/back.bin.map"
  rrc=0
  ctl 60 read "$2" --lba "$3" --count "$4" -o "$work/back.bin" --progress none >"$work/back.log" 2>&1 || rrc=$?
  if [ "$rc" -eq 0 ] && [ "$rrc" -eq 0 ] && cmp -s "$work/back.bin" "$work/put.bin" && [ "$fault_rc" -eq 0 ]; then
    result "$1" 0
  else
    result "$1" 1
    say "  kivctl write: exit $rc, read back: exit $rrc, fault: $fault_rc"
    grep -v '^{' "$work/write.log" | tail -n 20
  fi
}

# Runs the fault function once the operation is under way (a read with
# data moved, a write with its first progress line, before its read back),
# while kivctl still runs. A fault after which the log shows the operation
# no longer in that phase tested the read back or nothing: the case fails.
during() { # kivctl pid, its log, fault function, phase (reading or writing)
  fault_rc=0
  [ -n "$3" ] || return 0
  wait_n=0
  until grep "\"phase\":\"$4\"" "$2" | grep -q "$([ "$4" = reading ] && echo '"bytes":[1-9]' || echo .)"; do
    wait_n=$((wait_n + 1))
    if [ "$wait_n" -gt 400 ] || ! kill -0 "$1" 2>/dev/null; then
      say "  the operation did not start before the fault"
      fault_rc=1
      return 0
    fi
    sleep 0.02
  done
  mark=$(wc -l <"$2")
  "$3" || fault_rc=$?
  if ! tail -n "+$((mark + 1))" "$2" | grep -q "\"phase\":\"$4\""; then
    say "  the operation was past $4 when the fault began"
    fault_rc=1
  fi
}

# Network A's three units and network B's one, as a site's two networks.
start_sites() {
  lab_unit a1 A 198.18.0.11
  lab_unit a2 A 198.18.0.12
  lab_unit a3 A 198.18.0.13
  lab_unit b1 B 198.19.0.11
  lab_wait_sims a1 a2 a3 b1
}

case_discovery() {
  start_sites
  adapter 198.18.0.1
  expect_list "discovery: three units across the bridge" "198.18.0.11 198.18.0.12 198.18.0.13 "
  read_exact "discovery: a read from a listed unit" 198.18.0.12 4096 8192
  lab_stop_units
}

case_adapter() {
  start_sites
  adapter 198.19.0.1
  expect_list "adapter 198.19.0.1: only network B's unit" "198.19.0.11 "
  read_exact "adapter 198.19.0.1: a read across network B" 198.19.0.11 0 8192
  adapter --clear
  expect_list "adapter cleared: the default route's network" "198.18.0.11 198.18.0.12 198.18.0.13 "
  read_exact "adapter cleared: a read" 198.18.0.13 100 4000
  adapter 198.18.0.1
  lab_stop_units
}

case_reboot() {
  adapter 198.18.0.1
  lab_unit r1 A 198.18.0.20
  lab_wait_sims r1
  expect_list "reboot: the unit before" "198.18.0.20 "
  lab_stop_sim r1
  ip -n r1 addr flush dev eth0
  ip -n r1 addr add 198.18.0.21/24 dev eth0
  lab_start_sim r1 198.18.0.21
  lab_wait_sims r1
  expect_list "reboot: only the new address" "198.18.0.21 "
  read_exact "reboot: a read at the new address" 198.18.0.21 0 8192
  rc=0
  ctl 30 read 198.18.0.20 --lba 0 --count 16 -o "$work/old.bin" --progress none >"$work/old.log" 2>&1 || rc=$?
  old_rc=0
  { [ "$rc" -ne 0 ] && [ ! -s "$work/old.bin" ]; } || old_rc=1
  result "reboot: the old address reads nothing" "$old_rc"
  rm -f "$work/old.bin" "$work/old.bin.map"
  lab_stop_units
}

case_hundred() {
  adapter 198.18.0.1
  want=""
  names=""
  n=1
  while [ "$n" -le 100 ]; do
    lab_unit "h$n" A "198.18.0.$((100 + n))"
    want="${want}198.18.0.$((100 + n)) "
    names="$names h$n"
    n=$((n + 1))
  done
  # shellcheck disable=SC2086
  lab_wait_sims $names
  expect_list "hundred: 100 units on one network" "$want" 3000
  read_exact "hundred: a read from the last of them" 198.18.0.200 0 8192
  lab_stop_units
}

partition_3s() {
  lab_partition
  sleep 3
  lab_clear_faults
}

link_down_up() {
  ip -n host link set ethA down
  sleep 2
  ip -n host link set ethA up
  ip -n host route replace default dev ethA
}

address_gone() {
  ip -n host addr del 198.18.0.1/24 dev ethA
  sleep 2
  ip -n host addr add 198.18.0.1/24 dev ethA
  ip -n host route replace default dev ethA
}

# A unit slow enough (2 MB/s) that a fault lands in the middle of a read.
start_slow() {
  adapter 198.18.0.1
  lab_unit s1 A 198.18.0.30 --rate 2000000 "$@"
  lab_wait_sims s1
}

case_partition() {
  start_slow
  read_exact "partition: 3 s cut during a read" 198.18.0.30 0 8192 partition_3s
  lab_stop_units
  # A write is not slowed by the unit's rate: 32 MiB, so that the cut lands
  # before its last chunk.
  lab_unit s2 A 198.18.0.31
  lab_wait_sims s2
  write_exact "partition: 3 s cut during a write" 198.18.0.31 20000 65536 partition_3s
  lab_stop_units
}

case_linkdown() {
  start_slow
  read_exact "link down and up during a read" 198.18.0.30 0 8192 link_down_up
  lab_stop_units
}

case_address() {
  start_slow
  read_exact "adapter address removed and restored during a read" 198.18.0.30 0 8192 address_gone
  lab_stop_units
}

case_delay() {
  if [ ! -r /dev/net/tun ] || [ ! -w /dev/net/tun ]; then
    say "delay: skipped, /dev/net/tun is not open to this user (the taps of vde_switch need it)"
    echo "delay skipped" >>"$work/results"
    return 0
  fi
  adapter 198.18.0.1
  lab_unit d1 A 198.18.0.40
  lab_wait_sims d1
  lab_delay 1 0.5
  expect_list "delay 1 ms +- 0.5 ms: the unit is listed" "198.18.0.40 "
  read_exact "delay 1 ms +- 0.5 ms: a read" 198.18.0.40 0 8192
  write_exact "delay 1 ms +- 0.5 ms: a write" 198.18.0.40 30000 4096
  lab_undelay
  lab_stop_units
}

struck() { # case
  dropped=$(lab_dropped)
  rc=0
  [ "$dropped" -gt 0 ] || rc=1
  result "$1: the bridge dropped frames ($dropped)" "$rc"
}

case_loss() {
  adapter 198.18.0.1
  lab_unit l1 A 198.18.0.50
  lab_wait_sims l1
  for dir in in out; do
    for pct in 1 5; do
      lab_random_loss "$dir" "$pct"
      read_exact "loss $pct % $dir: a read" 198.18.0.50 0 8192
      write_exact "loss $pct % $dir: a write" 198.18.0.50 40000 4096
      struck "loss $pct % $dir"
      lab_clear_faults
    done
    # 8 frames in a row out of every 400. A read has the host send too few
    # to reach a burst; a write sends its data.
    lab_burst_loss "$dir" 8 400
    [ "$dir" = out ] || read_exact "loss in bursts $dir: a read" 198.18.0.50 0 8192
    write_exact "loss in bursts $dir: a write" 198.18.0.50 50000 4096
    struck "loss in bursts $dir"
    lab_clear_faults
  done
  lab_stop_units
}

# The Windows build: kivctl.exe under Wine on the host lists, reads and
# writes Linux kivsim units and two kivsim.exe units under Wine, each in a
# namespace of its own; the Linux library reads kivsim.exe too. One
# kivsim.exe given two addresses of one adapter is heard at the first only:
# Wine binds a unit's socket to the adapter's address rather than the one
# asked for, as it binds 127.0.0.x to 0.0.0.0 on loopback.
case_wine() {
  if [ -z "$mingw" ] || ! command -v wine >/dev/null 2>&1 || [ ! -f "$mingw/tools/kivctl/kivctl.exe" ]; then
    say "wine: skipped, no cross build or no Wine (the Wine step of the test command installs it)"
    echo "wine skipped" >>"$work/results"
    return 0
  fi
  wdir=$work/wine
  mkdir -p "$wdir"
  mode=lan-wine
  . "$here/../wine/namespace.sh"
  export WINEDEBUG=-all
  prepare_prefix "$wdir"
  adapter 198.18.0.1
  lab_unit w1 A 198.18.0.71
  lab_unit w2 A 198.18.0.72
  lab_wait_sims w1 w2
  for x in 1 2; do
    lab_place "wx$x" A "198.18.0.8$x"
    lab_start "wx$x" sh "$here/wine.sh" unit "$wdir" "$mingw" "wx$x" "198.18.0.8$x"
  done
  for x in 1 2; do
    n=0
    until tr -d '\r' <"$work/sim-wx$x.log" | grep -q '^kivsim: unit 198\.18\.0\.8'; do
      n=$((n + 1))
      if [ "$n" -gt 600 ] || ! kill -0 "$(cat "$work/sim-wx$x.pid")" 2>/dev/null; then
        say "kivsim.exe wx$x did not start"
        tail -n 20 "$work/sim-wx$x.log"
        result "wine: kivsim.exe starts on the lab" 1
        lab_stop_units
        return 0
      fi
      sleep 0.1
    done
  done
  "$pattern" 777 3000 "$wdir/put.bin"
  rc=0
  ip netns exec host env LAN_WINE_READS="198.18.0.72:0:2000 198.18.0.82:100:3000" \
    LAN_WINE_WRITES="198.18.0.71:5000 198.18.0.81:6000" \
    timeout 400 sh "$here/wine.sh" host "$wdir" "$mingw" "$linux" >"$wdir/host.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { say "  the Wine host stopped: exit $rc"; tail -n 20 "$wdir/host.log"; }
  h=$wdir/host
  want="198.18.0.71 198.18.0.72 198.18.0.81 198.18.0.82 "
  got=$(cat "$h/listed.txt" 2>/dev/null || true)
  list_rc=0
  { [ "$(cat "$h/list.rc" 2>/dev/null)" = 0 ] && [ "$got" = "$want" ]; } || list_rc=1
  result "wine: kivctl.exe lists two Linux units and kivsim.exe's two" "$list_rc"
  [ "$list_rc" -eq 0 ] || say "  listed: $got"
  for r in 198.18.0.72:0:2000 198.18.0.82:100:3000; do
    a=${r%%:*}
    rest=${r#*:}
    "$pattern" "${rest%%:*}" "${rest#*:}" "$wdir/want-$a.bin"
    read_rc=0
    { [ "$(cat "$h/read-$a.rc" 2>/dev/null)" = 0 ] && cmp -s "$h/read-$a.bin" "$wdir/want-$a.bin"; } || read_rc=1
    result "wine: kivctl.exe reads $a exact" "$read_rc"
    [ "$read_rc" -eq 0 ] || tr -d '\r' <"$h/read-$a.log" | tail -n 10
  done
  for a in 198.18.0.71 198.18.0.81; do
    write_rc=0
    { [ "$(cat "$h/write-$a.rc" 2>/dev/null)" = 0 ] && [ "$(cat "$h/back-$a.rc" 2>/dev/null)" = 0 ] &&
      cmp -s "$h/back-$a.bin" "$wdir/put.bin"; } || write_rc=1
    result "wine: kivctl.exe writes $a exact" "$write_rc"
    [ "$write_rc" -eq 0 ] || tr -d '\r' <"$h/write-$a.log" | tail -n 10
  done
  read_exact "wine: the Linux library reads kivsim.exe exact" 198.18.0.81 10000 8192
  lab_stop_units
}

started=$(date +%s)
for c in $cases; do
  case $c in
    discovery | adapter | reboot | hundred | partition | linkdown | address | delay | loss | wine)
      s=$(date +%s)
      "case_$c"
      say "$c took $(($(date +%s) - s)) s"
      ;;
    *)
      echo "unknown case $c" >&2
      exit 2
      ;;
  esac
done
passed=$(grep -c ' ok$' "$work/results" || true)
failed=$(grep -c ' FAILED$' "$work/results" || true)
skipped=$(grep -c ' skipped$' "$work/results" || true)
say "the lab took $(($(date +%s) - started)) s"
echo "lan: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
