#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A read through KivAPI.dll under Wine at the unit's full rate, with the
# library's recovery timer off and on: kivctl.exe reads MIB MiB from a Linux
# kivsim that streams as fast as its socket takes datagrams, so that the
# DLL, which takes them in more slowly under Wine, loses some to its full
# receive buffer. Prints one line per run and a table of the best.
#
#   bench/wine-read.sh MINGW_BUILD_DIR LINUX_BUILD_DIR [--rounds N] [--mib MIB] [--recovery-ms T]
#                      [--rate BYTES_PER_S] [--cpus LIST]
#
# Defaults: 3 rounds, 64 MiB, the timer at 2 ms (kivctl's default), the
# unit at full rate (--rate gives it kivsim's rate limit instead). Each
# image is compared with the unit's pattern. Everything runs in a private
# network namespace with a wineserver of its own, started and checked inside
# it (Wine makes the program's sockets in the server).
#
# --cpus LIST (taskset's form, e.g. 6) keeps the wineserver and kivctl.exe
# on those CPUs, kivsim wherever the scheduler puts it: each Winsock receive
# is a round trip to the wineserver, and where waking another CPU is dear
# (a virtual machine) that wake-up, not the DLL, sets the rate
# (bench/wine-bare-recv.sh measures the bare loop both ways).
set -eu
if [ "$#" -lt 2 ]; then
  echo "usage: $0 MINGW_BUILD_DIR LINUX_BUILD_DIR [--rounds N] [--mib MIB] [--recovery-ms T] [--rate B] [--cpus LIST]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mingw=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
shift 2
rounds=3
mib=64
recovery_ms=2
rate=0
cpus=""
inside=""
while [ "$#" -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --recovery-ms) recovery_ms=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --inside) inside=$2; shift 2 ;;
    *) echo "$0: unknown argument $1" >&2; exit 2 ;;
  esac
done
exe=$mingw/tools/kivctl/kivctl.exe
kivsim=$linux/tools/kivsim/kivsim
pattern=$linux/tests/wine/wine_pattern_file
for f in "$exe" "$mingw/KivAPI/KivAPI.dll" "$kivsim" "$pattern"; do
  [ -e "$f" ] || { echo "$0: missing $f: build both trees first" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "$0: Wine is missing (tests/wine/run-wine-tests.sh installs it)" >&2; exit 1; }
export WINEDEBUG=-all

# ------------------------------------------------------------ outside
if [ -z "$inside" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kivapi-wine-bench.XXXXXX")
  # KIVAPI_WINE_KEEP=1 keeps the work directory (the library's traces).
  if [ -z "${KIVAPI_WINE_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "keeping $work"; fi
  trap 'exit 1' INT TERM HUP
  . "$here/../tests/wine/namespace.sh"
  prepare_prefix "$work"
  timeout 1800 unshare -rn sh "$here/wine-read.sh" "$mingw" "$linux" --rounds "$rounds" --mib "$mib" \
    --recovery-ms "$recovery_ms" --rate "$rate" --cpus "$cpus" --inside "$work"
  exit $?
fi

# ------------------------------------------------------------ inside the namespace
work=$inside
dir=$work/run
mkdir -p "$dir"
cd "$dir"
mode=wine-read
say() { echo "[$mode] $*"; }
. "$here/../tests/wine/namespace.sh"
require_private_netns
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  stop_wineserver
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
start_wineserver
pin_wineserver "$cpus"
bind_dll_to_loopback
cp "$mingw/KivAPI/KivAPI.dll" "$(dirname "$exe")/" 2>/dev/null || true

count=$((mib * 2048))
"$kivsim" --addr 127.0.0.2 --pattern-units $((count + 4096)) --rate "$rate" --duration 1700 >kivsim.log 2>&1 &
sim_pid=$!
i=0
until grep -qs '^kivsim: unit ' kivsim.log; do
  i=$((i + 1))
  [ "$i" -le 100 ] || { echo "$0: kivsim did not start" >&2; cat kivsim.log >&2; exit 1; }
  sleep 0.05
done
"$pattern" 0 "$count" expected.bin
drops() { awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp; }

echo "wine-read: $mib MiB from kivsim at $( [ "$rate" = 0 ] && echo "full rate" || echo "$rate bytes/s") through KivAPI.dll under $(wine --version), $rounds rounds$( [ -z "$cpus" ] || echo ", wineserver and kivctl.exe on CPUs $cpus")"
for r in $(seq "$rounds"); do
  for t in 0 "$recovery_ms"; do
    rm -f img img.map img.sha256
    d0=$(drops)
    rc=0
    timeout 600 $pin wine "$exe" --recovery-ms "$t" --trace "trace-$r-$t.txt" read 127.0.0.2 --lba 0 --count "$count" -o img \
      --progress none >out.txt 2>err.txt || rc=$?
    d1=$(drops)
    summary=$(tr -d '\r' <out.txt)
    secs=$(printf '%s\n' "$summary" | sed -n 's/^read .* in \([0-9.]*\) s, .*/\1/p')
    losses=$(printf '%s\n' "$summary" | sed -n 's/^bad units [0-9]*, recovered losses \([^:]*\).*/\1/p')
    exact=no
    [ "$rc" -eq 0 ] && cmp -s img expected.bin && exact=yes
    echo "round $r timer $t ms: ${secs:-?} s, exact $exact, kernel drops $((d1 - d0)), recovered losses ${losses:-?}"
    echo "$t ${secs:-999999} $exact" >>results.txt
    [ "$rc" -eq 0 ] || tr -d '\r' <err.txt | tail -n 5
  done
done
echo
echo "| ${mib} MiB read under Wine | best s | worst s | every image exact |"
echo "|---|---|---|---|"
for t in 0 "$recovery_ms"; do
  awk -v t="$t" '$1 == t {n++; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; if ($3 != "yes") bad++}
    END {printf "| recovery timer %s | %s | %s | %s |\n", (t == 0 ? "off" : "at " t " ms"), min, max, (bad ? "NO" : "yes")}' results.txt
done
