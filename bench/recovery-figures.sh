#!/usr/bin/env bash
# Figures of the recovery timer, with the command lines that give them:
#   (a) the recovery requests of a clean `kivctl demo` read and write, over
#       RUNS runs, with the timer on at 2 ms;
#   (b) a 64 MiB read in one request from a unit that queues requests
#       (kivsim --serve queue) with one data datagram lost: the requests the
#       unit heard, the data datagrams it sent, the read's time and how long
#       the read after it waits; timer off and on (2 ms).
#
#   bench/recovery-figures.sh [--build DIR] [--runs N]
#
# Everything runs in a private network namespace with only loopback up; the
# library is bound to 127.0.0.1 through a registry of the script's own.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build/linux"
runs=10
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;
    *) echo "usage: bench/recovery-figures.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
kivsim=$build/tools/kivsim/kivsim
kivctl=$build/tools/kivctl/kivctl
reads=$build/bench/proof_reads
if [ "$inside" = 0 ]; then
  for f in "$kivsim" "$kivctl" "$reads"; do
    [ -x "$f" ] || { echo "recovery-figures: missing $f: build first (cmake --build --preset linux)" >&2; exit 2; }
  done
  exec timeout 1800 unshare -rn "$0" --build "$build" --runs "$runs" --inside-netns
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
