#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The library's read on the LAN lab beside a TCP stream and a bare UDP
# receive loop over the same bridge, from the same unit namespace, with the
# same loss or delay: one table, medians of ROUNDS runs.
#
#   bench/lan.sh LINUX_BUILD_DIR [--rounds N] [--mib M] [--rows "ROW ..."]
#
# Defaults: 5 rounds of 16 MiB, every row: clean, loss1 and loss5 (1 % and 5 % loss in both
# directions (nftables in the bridge), 1 ms delay each way (vde_switch with
# wirefilter). The library is kivctl read from kivsim, timed by kivctl's own
# elapsed time (the read alone, not the wait for announcements), every image
# checked against kivsim's pattern; TCP is timed once connected; the UDP loop
# has no recovery and counts what arrived, timed from the first datagram to
# the last, once with one receive call per datagram and once with recvmmsg
# batches of 64; the UDP sender (sendmmsg batches of 64) prints its own time.
# Everything runs inside one private namespace of the LAN lab
# (tests/lan/lab.sh): as root without a user namespace, so that sockets get
# the receive buffer they ask for. Never fails on a time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
if [ "$#" -lt 1 ]; then
  echo "usage: $0 LINUX_BUILD_DIR [--rounds N] [--mib M] [--rows \"ROW ...\"]" >&2
  exit 2
fi
linux=$(cd "$1" && pwd)
shift
rounds=5
mib=16
rows="clean loss1 loss5 delay1"
inside=""
while [ "$#" -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --inside) inside=$2; shift 2 ;;
    *) echo "$0: unknown argument $1" >&2; exit 2 ;;
  esac
done
export PATH="$PATH:/usr/sbin:/sbin"

# ------------------------------------------------------------ outside
if [ -z "$inside" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kivapi-lan-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM HUP PIPE
  [ -x "$linux/bench/lan_peer" ] || { echo "$0: missing $linux/bench/lan_peer: build first" >&2; exit 1; }
  if [ "$(id -u)" -eq 0 ]; then ns="unshare -nm"; else ns="unshare -rnm"; fi
  rc=0
  timeout 1200 $ns sh "$0" "$linux" --rounds "$rounds" --mib "$mib" --rows "$rows" --inside "$work" || rc=$?
  exit "$rc"
fi

# ------------------------------------------------------------- inside
work=$inside
kivsim=$linux/tools/kivsim/kivsim
kivctl=$linux/tools/kivctl/kivctl
peer=$linux/bench/lan_peer
. "$repo/tests/lan/lab.sh"
trap 'lab_undelay 2>/dev/null || true; lab_stop_units' EXIT
trap 'exit 1' INT TERM HUP PIPE
lab_require_private
lab_networks
reg=$work/registry
mkdir -p "$reg/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK"
hostctl() { ip netns exec host env KIVAPI_REGISTRY_ROOT="$reg" KIVAPI_TRACE=off timeout "$@"; }
hostctl 10 "$kivctl" config adapter 198.18.0.1 >/dev/null
units=$((mib * 2048))
lab_sim_s=1100
lab_unit snd A 198.18.0.60
lab_wait_sims snd
"$linux/tests/wine/wine_pattern_file" 0 "$units" "$work/want.bin"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }

# Each reader once; the figures go to WORK/ROW.{lib,tcp,udp,got}.
run_round() { # row
  f=$work/read.bin
  rm -f "$f" "$f.map"
  rc=0
  hostctl 120 "$kivctl" read 198.18.0.60 --lba 0 --count "$units" -o "$f" --progress json \
    >"$work/read.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || ! cmp -s "$f" "$work/want.bin"; then
    echo "lan bench: the library's read in row $1 was not exact (exit $rc)" >&2
    echo "inexact" >>"$work/$1.bad"
  fi
  grep '^{' "$work/read.log" | tail -n 1 | sed -n 's/.*"elapsed_s":\([0-9.]*\).*/\1/p' >>"$work/$1.lib"

  ip netns exec host "$peer" tcp-recv --to 198.18.0.60 --port 40100 --bytes "$((mib << 20))" \
    --seconds 60 2>>"$work/peer.err" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' >>"$work/$1.tcp"

  # The bare loop twice: one receive call per datagram, as the library
  # makes, and recvmmsg batches of 64; the sender's own time beside them.
  for b in 1 64; do
    ip netns exec host "$peer" udp-recv --bind 198.18.0.1 --port 40200 --count "$((mib * 1024))" \
      --seconds 20 --batch "$b" >"$work/udp.out" 2>>"$work/peer.err" &
    upid=$!
    n=0
    until grep -q ready "$work/udp.out" || [ "$n" -gt 200 ]; do n=$((n + 1)); sleep 0.01; done
    ip netns exec snd "$peer" udp-send --bind 198.18.0.60 --to 198.18.0.1 --port 40200 \
      --count "$((mib * 1024))" --seconds 20 >"$work/udp-send.out" 2>>"$work/peer.err"
    wait "$upid" || true
    sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/udp.out" >>"$work/$1.udp$b"
    sed -n 's/.*received=\([0-9]*\).*/\1/p' "$work/udp.out" >>"$work/$1.got$b"
    sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$work/udp-send.out" >>"$work/$1.snd$b"
  done
}

run_row() { # row
  ip netns exec snd "$peer" tcp-send --bind 198.18.0.60 --port 40100 --bytes "$((mib << 20))" \
    --rounds "$rounds" --seconds 600 >"$work/tcp-send.out" 2>>"$work/peer.err" &
  tpid=$!
  n=0
  until grep -q ready "$work/tcp-send.out" || [ "$n" -gt 200 ]; do n=$((n + 1)); sleep 0.01; done
  r=0
  while [ "$r" -lt "$rounds" ]; do
    run_round "$1"
    r=$((r + 1))
  done
  wait "$tpid" || true
}

for row in $rows; do
  case $row in
    clean) ;;
    loss1) lab_random_loss both 1 ;;
    loss5) lab_random_loss both 5 ;;
    delay1) lab_delay 1 0 ;;
  esac
  run_row "$row"
  lab_clear_faults
  [ "$row" != delay1 ] || lab_undelay
done

echo
echo "LAN read of $mib MiB, medians of $rounds (seconds; the UDP loop without recovery)"
echo
echo "| row | library | TCP | bare UDP, 1 a call | bare UDP, 64 a call | UDP sender | UDP datagrams of $((mib * 1024)) (1 / 64) | library / TCP |"
echo "|---|---|---|---|---|---|---|---|"
for row in $rows; do
  lib=$(median <"$work/$row.lib")
  tcp=$(median <"$work/$row.tcp")
  udp1=$(median <"$work/$row.udp1")
  udp64=$(median <"$work/$row.udp64")
  snd=$(median <"$work/$row.snd64")
  got1=$(median <"$work/$row.got1")
  got64=$(median <"$work/$row.got64")
  case $row in
    clean) label="0 %" ;;
    loss1) label="1 % loss" ;;
    loss5) label="5 % loss" ;;
    delay1) label="1 ms delay" ;;
  esac
  ratio=$(awk -v a="$lib" -v b="$tcp" 'BEGIN { if (b > 0 && a != "-") printf "%.1f", a / b; else print "-" }')
  bad=""
  [ ! -f "$work/$row.bad" ] || bad=" ($(wc -l <"$work/$row.bad") inexact)"
  echo "| $label | $lib$bad | $tcp | $udp1 | $udp64 | $snd | $got1 / $got64 | $ratio |"
done
