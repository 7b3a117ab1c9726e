#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What a bare Winsock receive loop takes in under Wine, without the library,
# beside the same loop built for Linux: the Linux sender of
# bench/wine_bare_recv.c streams COUNT data datagrams of 1060 bytes to
# 127.0.0.1, as fast as its socket takes them (or at --rate bytes of
# datagram per second, as kivsim's --rate), into wine_bare_recv.exe under
# Wine and into the Linux build of the same loop. Prints one line per run and
# a table of the best; the time runs from the first datagram received to the
# last, so at full rate it is how fast the loop empties a full buffer.
#
#   bench/wine-bare-recv.sh MINGW_BUILD_DIR LINUX_BUILD_DIR [--rounds N] [--count N]
#                           [--rates "R ..."] [--methods "M ..."] [--cpus LIST]
#
# Defaults: 3 rounds, 65536 datagrams (64 MiB of units, as bench/wine-read.sh
# reads), rate 0 (full rate), every method (recvfrom, select, nonblock, and
# under Wine wsarecvfrom). Everything runs in a private network namespace
# with a wineserver of its own, started and checked inside it; nothing is
# sent but to 127.0.0.1, and every run is bounded in count and time.
#
# --cpus LIST (taskset's form, e.g. 6 or 6,7) keeps the wineserver and both
# receivers on those CPUs, the sender wherever the scheduler puts it: every
# Winsock receive under Wine is a round trip to the wineserver, and where
# waking another CPU is dear (a virtual machine) that wake-up is the cost.
set -eu
if [ "$#" -lt 2 ]; then
  echo "usage: $0 MINGW_BUILD_DIR LINUX_BUILD_DIR [--rounds N] [--count N] [--rates \"R ...\"] [--methods \"M ...\"] [--cpus LIST]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mingw=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
shift 2
rounds=3
count=65536
rates=0
methods="recvfrom select nonblock wsarecvfrom"
cpus=""
inside=""
while [ "$#" -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --methods) methods=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --inside) inside=$2; shift 2 ;;
    *) echo "$0: unknown argument $1" >&2; exit 2 ;;
  esac
done
exe=$mingw/bench/wine_bare_recv.exe
bin=$linux/bench/wine_bare_recv
for f in "$exe" "$bin"; do
  [ -e "$f" ] || { echo "$0: missing $f: build both trees first" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "$0: Wine is missing (tests/wine/run-wine-tests.sh installs it)" >&2; exit 1; }
export WINEDEBUG=-all

# ------------------------------------------------------------ outside
if [ -z "$inside" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kivapi-wine-bare.XXXXXX")
  if [ -z "${KIVAPI_WINE_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "keeping $work"; fi
  trap 'exit 1' INT TERM HUP
  . "$here/../tests/wine/namespace.sh"
  prepare_prefix "$work"
  timeout 1800 unshare -rn sh "$here/wine-bare-recv.sh" "$mingw" "$linux" --rounds "$rounds" --count "$count" \
    --rates "$rates" --methods "$methods" --cpus "$cpus" --inside "$work"
  exit $?
fi

# ------------------------------------------------------------ inside the namespace
work=$inside
dir=$work/run
mkdir -p "$dir"
cd "$dir"
mode=wine-bare-recv
say() { echo "[$mode] $*"; }
. "$here/../tests/wine/namespace.sh"
require_private_netns
rx_pid=""
cleanup() {
  [ -n "$rx_pid" ] && kill "$rx_pid" 2>/dev/null && wait "$rx_pid" 2>/dev/null
  stop_wineserver
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
start_wineserver
pin_wineserver "$cpus"
# Above the namespace's ephemeral ports (namespace.sh) and below the units'.
port=52210

drops() { awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp; }
# The wineserver's CPU time in clock ticks (every socket call may visit it).
server_ticks() { awk '{print $14 + $15}' "/proc/$wineserver_pid/stat"; }
hz=$(getconf CLK_TCK)
fig() { sed -n "s/^$1=//p" "$2" | tr -d '\r'; }

# run SIDE METHOD RATE: one receiver, one sender.
run() {
  side=$1 method=$2 rate=$3
  rm -f rx.txt tx.txt
  # At the paced rates the sender needs count * 1060 / rate seconds.
  secs=30
  [ "$rate" = 0 ] || secs=$((count * 1060 / rate + 30))
  if [ "$side" = wine ]; then
    timeout $((secs + 60)) $pin wine "$exe" recv --method "$method" --port "$port" --count "$count" \
      --seconds $((secs + 30)) >rx.txt 2>rx.err &
  else
    timeout $((secs + 60)) $pin "$bin" recv --method "$method" --port "$port" --count "$count" \
      --seconds $((secs + 30)) >rx.txt 2>rx.err &
  fi
  rx_pid=$!
  i=0
  until grep -qs '^ready' rx.txt; do
    i=$((i + 1))
    if [ "$i" -gt 600 ] || ! kill -0 "$rx_pid" 2>/dev/null; then
      echo "$0: the $side receiver did not start" >&2
      cat rx.err >&2
      exit 1
    fi
    sleep 0.05
  done
  d0=$(drops)
  c0=$(server_ticks)
  timeout $((secs + 10)) "$bin" send --port "$port" --count "$count" --rate "$rate" --seconds "$secs" >tx.txt
  wait "$rx_pid" || true
  rx_pid=""
  d1=$(drops)
  c1=$(server_ticks)
  srv=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')
  [ "$side" = wine ] || srv=-
  got=$(fig received rx.txt) sent=$(fig sent tx.txt)
  echo "$side $method rate $rate: $(fig dgps rx.txt) datagrams/s, $(fig MBps rx.txt) MB/s of units" \
    "($(fig s_per_64MiB rx.txt) s per 64 MiB), got $got of $sent in $(fig s rx.txt) s, gaps $(fig gaps rx.txt)," \
    "kernel drops $((d1 - d0)), rcvbuf $(fig rcvbuf_got rx.txt), cpu $(fig cpu_s rx.txt) s, wineserver cpu $srv s"
  echo "$side $method $rate $(fig dgps rx.txt) $(fig MBps rx.txt) $(fig s_per_64MiB rx.txt) $got $sent $((d1 - d0)) $(fig rcvbuf_got rx.txt) $srv" >>results.txt
}

echo "wine-bare-recv: $count datagrams of 1060 bytes to 127.0.0.1 under $(wine --version) and on Linux $(uname -r)," \
  "$rounds rounds, rates (bytes/s, 0 = full) $rates; net.core.rmem_max $(cat /proc/sys/net/core/rmem_max);" \
  "receivers and wineserver on CPUs ${cpus:-any}"
for r in $(seq "$rounds"); do
  for rate in $rates; do
    for method in $methods; do
      run wine "$method" "$rate"
      [ "$method" = wsarecvfrom ] || run linux "$method" "$rate"
    done
  done
done
echo
echo "At full rate the figures are how fast the loop empties its full buffer; at a set rate, what it took in"
echo "of that rate (loss-free when got = sent). SO_RCVBUF got: what getsockopt says (Wine echoes the request)."
echo
echo "| receiver | method | rate B/s | best datagrams/s | best MB/s | s per 64 MiB | got/sent (best run) | kernel drops | SO_RCVBUF got | wineserver CPU s |"
echo "|---|---|---|---|---|---|---|---|---|---|"
sort -k1,1 -k3,3n -k2,2 -k4,4nr results.txt | awk '{k = $1 " " $2 " " $3; if (k != prev) {prev = k;
  printf "| %s | %s | %s | %s | %s | %s | %s/%s | %s | %s | %s |\n", $1, $2, ($3 == 0 ? "full" : $3), $4, $5, $6, $7, $8, $9, $10, $11}}'
