#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Figures of the recovery timer, with the command lines that give them:
#   (a) the recovery requests of a clean `kivctl demo` read and write, over
#       RUNS runs, with the timer on at 2 ms;
#   (b) a 64 MiB read in one request from a unit that queues requests
#       (kivsim --serve queue) with one data datagram lost: the requests the
#       unit heard, the data datagrams it sent, the read's time and how long
#       the read after it waits; timer off and on (2 ms);
#   (c) a 16 MiB read from kivsim (a unit that begins anew on each request),
#       clean, with 1 % of the data duplicated, 20 % reordered (window 8),
#       every datagram held back 1 ms, and 1 % and 5 % of all datagrams lost
#       each way: medians of --medians runs (5) of
#       the read's time, the requests the unit heard and the datagrams it
#       sent, timer at 2 ms.
#
#   bench/recovery-figures.sh [--build DIR] [--runs N] [--medians N] [--only c]
#
# Everything runs in a private network namespace with only loopback up; the
# library is bound to 127.0.0.1 through a registry of the script's own.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build/linux"
runs=10
medians=5
only=""
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --medians) medians=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;
    *) echo "usage: bench/recovery-figures.sh [--build DIR] [--runs N] [--medians N] [--only a|b|c]" >&2; exit 2 ;;
  esac
done
kivsim=$build/tools/kivsim/kivsim
kivctl=$build/tools/kivctl/kivctl
reads=$build/bench/proof_reads
if [ "$inside" = 0 ]; then
  for f in "$kivsim" "$kivctl" "$reads"; do
    [ -x "$f" ] || { echo "recovery-figures: missing $f: build first (cmake --build --preset linux)" >&2; exit 2; }
  done
  exec timeout 1800 unshare -rn "$0" --build "$build" --runs "$runs" --medians "$medians" \
    ${only:+--only "$only"} --inside-netns
fi

ip link set lo up
if [ "$(ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ')" != "lo " ]; then
  echo "refusing to run: this namespace has interfaces besides lo" >&2; exit 3
fi
echo "32768 52199" >/proc/sys/net/ipv4/ip_local_port_range
work=$(mktemp -d /tmp/kivfigures-XXXXXX)
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 3
export KIVAPI_REGISTRY_ROOT=$work/registry
mkdir -p "$KIVAPI_REGISTRY_ROOT"
"$kivctl" config adapter 127.0.0.1 >/dev/null

section() { [ -z "$only" ] || [ "$only" = "$1" ]; }

if section a; then
echo "(a) clean kivctl demo, recovery timer on at 2 ms, $runs runs"
echo "    \$ unshare -rn sh -c 'ip link set lo up && $kivctl --recovery-ms 2 demo --progress none'"
echo
printf '| %-4s | %-10s | %-10s | %-8s | %s\n' "run" "read rec." "write rec." "write s" "exit"
for r in $(seq "$runs"); do
  timeout 300 "$kivctl" --recovery-ms 2 demo --progress none >demo.txt 2>&1
  rc=$?
  awk -v run="$r" -v rc="$rc" '
    /^== kivctl read/ {s = "read"} /^== kivctl write/ {s = "write"}
    /recovery requests/ {match($0, /recovery requests [0-9]+/); n[s] = substr($0, RSTART + 18, RLENGTH - 18)}
    /^wrote / {match($0, / in [0-9.]+ s/); ws = substr($0, RSTART + 4, RLENGTH - 6)}
    END {printf "| %-4s | %-10d | %-10d | %-8s | %s\n", run, n["read"], n["write"], ws, rc}' demo.txt
done

echo
fi

if section b; then
echo "(b) 64 MiB in one request from a queueing unit, data datagram 100 lost"
echo "    \$ kivsim --serve queue --drop data@100 --duration 120 &"
echo "    \$ KIVAPI_TRACE=off KIVAPI_RECOVERY_MS=T $reads whole 0 131072"
echo "    (kivsim's statistics at its exit: access requests, data sent)"
echo
printf '| %-14s | %-8s | %-14s | %-9s | %-8s | %-14s | %s\n' "timer" "requests" "data datagrams" "read s" "exact" "next read s" "result"
for rec in 0 2; do
  "$kivsim" --serve queue --drop data@100 --duration 120 >sim.txt 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do "$kivctl" --wait 100 list 2>/dev/null | grep -q 127.0.0.2 && break; sleep 0.1; done
  got=$(KIVAPI_TRACE=off KIVAPI_RECOVERY_MS=$rec timeout 200 "$reads" whole 0 131072 2>/dev/null | grep '^units')
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""
  read -r _ units _ exact _ result _ secs _ next_units _ next_s <<<"$got"
  requests=$(sed -n 's/^total: .*access requests \([0-9]*\).*/\1/p' sim.txt)
  dg=$(sed -n 's/^total: .*(data \([0-9]*\)).*/\1/p' sim.txt)
  printf '| %-14s | %-8s | %-14s | %-9s | %-8s | %-14s | %s\n' \
    "$([ "$rec" = 0 ] && echo off || echo "on, $rec ms")" "$((requests - 1))" "$dg" "${secs:-?}" \
    "${exact:-?}/131072" "${next_s:-?}" "${result:-?}"
done
echo
echo "requests: the unit heard, less the next read's one; data datagrams: all the unit sent, the next read's 1 among them"
fi

# The unit's statistics at its exit: the requests it heard and the
# datagrams it sent; the read after the timed one adds one of each.
one_read() { # SEED KIVSIM-FAULTS... -> "seconds requests datagrams exact"
  local seed=$1; shift
  "$kivsim" --seed "$seed" "$@" --duration 60 >sim.txt 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do "$kivctl" --wait 100 list 2>/dev/null | grep -q 127.0.0.2 && break; sleep 0.1; done
  local got
  got=$(KIVAPI_TRACE=off KIVAPI_RECOVERY_MS=2 timeout 100 "$reads" whole 0 32768 2>/dev/null | grep '^units')
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""
  local _w units exact secs
  read -r _w units _w exact _w _w _w secs _w <<<"$got"
  local requests dg
  requests=$(sed -n 's/^total: .*access requests \([0-9]*\).*/\1/p' sim.txt)
  dg=$(sed -n 's/^total: .*, sent \([0-9]*\) .*/\1/p' sim.txt)
  echo "${secs:-0} $((${requests:-1} - 1)) $((${dg:-1} - 1)) ${exact:-0}"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

if section c; then
echo "(c) 16 MiB (32768 units) from kivsim, timer at 2 ms, medians of $medians runs (seeds 1..$medians)"
echo "    \$ kivsim --seed S FAULTS --duration 60 &"
echo "    \$ KIVAPI_TRACE=off KIVAPI_RECOVERY_MS=2 $reads whole 0 32768"
echo
printf '| %-34s | %-8s | %-8s | %-8s | %-14s | %s\n' "faults" "read s" "x clean" "requests" "datagrams" "exact runs"
clean=""
while IFS='|' read -r name faults; do
  : >runs.txt
  for s in $(seq "$medians"); do
    # shellcheck disable=SC2086 # the faults are words on purpose
    one_read "$s" $faults >>runs.txt
  done
  secs=$(awk '{print $1}' runs.txt | median)
  req=$(awk '{print $2}' runs.txt | median)
  dg=$(awk '{print $3}' runs.txt | median)
  whole=$(awk '$4 == 32768' runs.txt | wc -l)
  [ -z "$clean" ] && clean=$secs
  ratio=$(awk -v a="$secs" -v b="$clean" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
  printf '| %-34s | %-8s | %-8s | %-8s | %-14s | %s/%s\n' "$name" "$secs" "$ratio" "$req" "$dg" "$whole" "$medians"
done <<'CASES'
clean|
1 % data duplicated|--duplicate data=0.01
20 % data reordered, window 8|--reorder data=0.2 --reorder-window 8
every datagram held 1 ms|--delay all=1 --delay-ms 1
1 % lost each way|--drop all=0.01 --drop in:all=0.01
5 % lost each way|--drop all=0.05 --drop in:all=0.05
CASES
echo
echo "requests: access requests the unit heard for the read (the first one included);"
echo "datagrams: all the unit sent for the read, copies and the end's answer included"
fi
