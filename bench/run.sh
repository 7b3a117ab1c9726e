#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark of the read and write paths in a private network
# namespace (loopback only) and prints one table.
#
#   bench/run.sh [--build DIR] [--rounds N] [--quick] [--recovery-ms T]
#
#   --build DIR  build directory (default: build-benchmarks in the repository
#                root); configured (Release, without the tests) and built here
#   --rounds N   rounds of the end-to-end runs (default 3); the table shows
#                the best run of each figure, since a shared machine is noisy
#   --quick      smaller sizes, for a smoke test of the script itself
#   --recovery-ms T  the recovery timer of the loss rows (default 2, kivctl's)
#
# A full run takes about ten minutes after the build: five for the table of
# the clean paths, five for the loss rows, whose runs without the recovery
# timer take a minute or more each and run once.
#
# As root the namespace is made without a user namespace (unshare -n), so
# that SO_RCVBUFFORCE can pass net.core.rmem_max; otherwise unshare -rn, and
# the receive buffer is what rmem_max allows. The table says what the
# sockets really got. tftpd-hpa and atftp (the real stop-and-wait peer) are
# installed from Debian packages when missing and we are root; without root
# (tftpd-hpa cannot drop its privileges in a user namespace) or without
# them, their row is left out.
#
# Nothing is sent outside the namespace: every program checks that it sees
# no interface but lo, and every sending loop is bounded in count and time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build-benchmarks"
rounds=3
quick=0
recovery_ms=2
inside=0
tftp=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --recovery-ms) recovery_ms=$2; shift 2 ;;
    --inside-netns) inside=1; shift ;;
    --no-tftp) tftp=0; shift ;;
    *) echo "usage: bench/run.sh [--build DIR] [--rounds N] [--quick] [--recovery-ms T]" >&2; exit 2 ;;
  esac
done

# ------------------------------------------------------------ outside: prepare

install_tftp() {
  command -v in.tftpd >/dev/null && command -v atftp >/dev/null && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "run.sh: tftpd-hpa/atftp missing and not root: the TFTP row is left out" >&2
    return 0
  fi
  echo "run.sh: installing tftpd-hpa and atftp" >&2
  # The package would start a tftp server on every address of the machine:
  # no service may start while it installs.
  local policy=/usr/sbin/policy-rc.d made=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy"; made=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q tftpd-hpa atftp >/dev/null ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q tftpd-hpa atftp >/dev/null; } ||
    echo "run.sh: could not install tftpd-hpa/atftp: the TFTP row is left out" >&2
  [ "$made" = 1 ] && rm -f "$policy"
  return 0
}

if [ "$inside" = 0 ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIVAPI_BUILD_TESTS=OFF \
    -DKIVAPI_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench_wire bench_lib bench_stream bench_store kivsim >/dev/null
  install_tftp
  args=(--inside-netns --build "$build" --rounds "$rounds" --recovery-ms "$recovery_ms")
  [ "$quick" = 1 ] && args+=(--quick)
  if [ "$(id -u)" = 0 ]; then
    exec unshare -n "$0" "${args[@]}"
  fi
  # tftpd-hpa drops its privileges with setgroups, which a user namespace
  # refuses: without root there is no TFTP row.
  echo "run.sh: not root: the TFTP row is left out, and the receive buffer is capped by rmem_max" >&2
  exec unshare -rn "$0" "${args[@]}" --no-tftp
fi

# ------------------------------------------------------------ inside the namespace

ip link set lo up
# Ephemeral ports below the units' and the library's ports (tests/netns-run.sh).
echo "32768 52199" > /proc/sys/net/ipv4/ip_local_port_range
# tftpd-hpa resolves its bind address through glibc, which will not take
# 127.0.0.1 for it; 127.0.0.2 is where the unit lives anyway.
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true

bin="$build/bench"
work=$(mktemp -d /tmp/kivbench-XXXXXX)
tftpd_pid=""
cleanup() {
  [ -n "$tftpd_pid" ] && kill "$tftpd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

read_mib=1024; write_mib=64; big_mib=4096; small_mib=256
# Under loss: reads of 16 MiB at 1 % and 5 % and of 1 MiB at 20 % of the
# data datagrams lost, a write of 4 MiB with 1 % of its chunks lost.
loss_read_mib=16; loss20_mib=1; loss_write_mib=4
if [ "$quick" = 1 ]; then read_mib=128; write_mib=8; big_mib=256; small_mib=64; fi
if [ "$quick" = 1 ]; then loss_read_mib=2; loss20_mib=1; loss_write_mib=1; fi

# Each run appends key=value lines to its own file. Other work on a shared
# machine only ever slows a run down, so the table takes the best run of
# each figure: the most per second, the least seconds or CPU per GiB; and
# the worst of drops, re-requests and memory.
run() { # name cmd...
  local name=$1; shift
  timeout 300 "$@" >>"$work/$name.kv" 2>>"$work/errors.txt" || echo "run.sh: $name failed ($*)" >&2
}
pick() { # name key min|max
  [ -f "$work/$1.kv" ] || { echo "-"; return; }
  local v
  v=$({ grep "^$2=" "$work/$1.kv" || true; } | cut -d= -f2 | sort -g |
    if [ "$3" = min ]; then head -1; else tail -1; fi)
  echo "${v:--}"
}
most() { pick "$1" "$2" max; }
least() { pick "$1" "$2" min; }

tftp_put() { # bytes
  [ "$tftp" = 1 ] && command -v in.tftpd >/dev/null && command -v atftp >/dev/null || return 0
  mkdir -p "$work/tftp"; chmod 777 "$work/tftp"
  [ -f "$work/put.bin" ] || head -c "$1" /dev/urandom >"$work/put.bin"
  rm -f "$work/tftp/put.bin"
  in.tftpd -L -4 -c -s -u nobody -a 127.0.0.2:69 "$work/tftp" &
  tftpd_pid=$!
  sleep 0.3
  local t0 t1
  t0=$(date +%s.%N)
  timeout 120 atftp --option "blksize 1024" -p -l "$work/put.bin" -r put.bin 127.0.0.2 69 >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  kill "$tftpd_pid" 2>/dev/null; wait "$tftpd_pid" 2>/dev/null || true; tftpd_pid=""
  if cmp -s "$work/put.bin" "$work/tftp/put.bin"; then
    awk -v b="$1" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "tftp_put_MBps=%.4g\ntftp_put_s=%.4g\n", b/(t1-t0)/1e6, t1-t0}' >>"$work/tftp.kv"
  else
    echo "run.sh: the atftp put did not arrive whole" >&2
  fi
}

echo "run.sh: $rounds rounds in a private network namespace ..." >&2
for r in $(seq "$rounds"); do
  run wire "$bin/bench_wire" read --mib "$read_mib"
  run wirek "$bin/bench_wire" read --mib "$read_mib" --peer kivsim
  run lib "$bin/bench_lib" read --mib "$read_mib"
  # A write takes seconds and its round trips are the noisiest figure:
  # three of each per round, interleaved.
  for w in 1 2 3; do
    run wire "$bin/bench_wire" write --mib "$write_mib"
    run wirek "$bin/bench_wire" write --mib "$write_mib" --peer kivsim
    run lib "$bin/bench_lib" write --mib "$write_mib"
    run libq "$bin/bench_lib" write --mib "$write_mib" --trace none
    tftp_put $((write_mib * 1048576))
  done
  run disc "$bin/bench_lib" discover --units 250
  for w in 1 2 3; do run small "$bin/bench_lib" read --mib "$small_mib"; done
  run big "$bin/bench_lib" read --mib "$big_mib" --seconds 200
  # The loss rows: the clean sizes for the ratios, then each loss with the
  # recovery timer; without it once (it takes minutes), in the first round.
  run lossclean_r "$bin/bench_lib" read --mib "$loss_read_mib"
  run lossclean_w "$bin/bench_lib" write --mib "$loss_write_mib"
  rec=(--recovery-ms "$recovery_ms")
  run loss1_on "$bin/bench_lib" read --mib "$loss_read_mib" --drop data=0.01 "${rec[@]}"
  run loss5_on "$bin/bench_lib" read --mib "$loss_read_mib" --drop data=0.05 "${rec[@]}"
  run loss20_on "$bin/bench_lib" read --mib "$loss20_mib" --drop data=0.2 "${rec[@]}"
  run losswr_on "$bin/bench_lib" write --mib "$loss_write_mib" --drop in:data=0.01 "${rec[@]}"
  if [ "$r" = 1 ]; then
    run loss1_off "$bin/bench_lib" read --mib "$loss_read_mib" --drop data=0.01
    run loss5_off "$bin/bench_lib" read --mib "$loss_read_mib" --drop data=0.05 --seconds 280
    run loss20_off "$bin/bench_lib" read --mib "$loss20_mib" --drop data=0.2 --seconds 280
    run losswr_off "$bin/bench_lib" write --mib "$loss_write_mib" --drop in:data=0.01 --seconds 280
  fi
done
micro() { # program benchmark: real time per iteration in ns
  "$bin/$1" --benchmark_min_time=0.5 --benchmark_format=csv --benchmark_filter="^$2\$" 2>/dev/null |
    awk -F, -v n="\"$2\"" '$1 == n {printf "%.0f", $3; exit}' || true
}
m_handle=$(micro bench_stream BM_HandleStrmDrvPkt)
m_turn=$(micro bench_stream BM_ReceiveTurn)
m_append=$(micro bench_store BM_AppendData/units:2/size:512)
a1=$(micro bench_stream BM_Announcement/1)
a250=$(micro bench_stream BM_Announcement/250)

# ------------------------------------------------------------ the table

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }
fmt() { awk -v v="$1" 'BEGIN {if (v == "-") print "-"; else if (v >= 1000) printf "%.0f", v; else printf "%.3g", v}'; }
atleast() { awk -v v="$1" -v t="$2" 'BEGIN {if (v == "-") print "?"; else print (v >= t ? "met" : "MISSED")}'; }
below() { awk -v v="$1" -v t="$2" 'BEGIN {if (v == "-") print "?"; else print (v < t ? "met" : "MISSED")}'; }
w_dg=$(most wire wire_read_dgps);   l_dg=$(most lib lib_read_dgps);   k_dg=$(most wirek wire_kivsim_read_dgps)
w_mb=$(most wire wire_read_MBps);   l_mb=$(most lib lib_read_MBps);   k_mb=$(most wirek wire_kivsim_read_MBps)
w_cpu=$(least wire wire_read_cpu_s_per_gib); l_cpu=$(least lib lib_read_cpu_s_per_gib); k_cpu=$(least wirek wire_kivsim_read_cpu_s_per_gib)
w_drop=$(most wire wire_read_drops); l_drop=$(most lib lib_read_drops); k_drop=$(most wirek wire_kivsim_read_drops)
l_rr=$({ grep -h '^lib_read_rerequests=' "$work/lib.kv" "$work/small.kv" "$work/big.kv" 2>/dev/null || true; } | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
l_ok=$({ grep -h '^lib_read_units_ok=' "$work/lib.kv" "$work/small.kv" "$work/big.kv" 2>/dev/null || true; } | cut -d= -f2 | awk '{n++; s+=$1} END {print (n && s == n) ? "yes" : "NO"}')
q_rt=$(most libq lib_write_rtps)
ww_rt=$(most wire wire_write_rtps); lw_rt=$(most lib lib_write_rtps); kw_rt=$(most wirek wire_kivsim_write_rtps)
ww_mb=$(most wire wire_write_MBps); lw_mb=$(most lib lib_write_MBps); kw_mb=$(most wirek wire_kivsim_write_MBps)
t_mb=$(most tftp tftp_put_MBps)
read_ratio=$(ratio "$l_mb" "$w_mb"); write_ratio=$(ratio "$lw_mb" "$ww_mb"); tftp_ratio=$(ratio "$lw_mb" "$t_mb")
s_small=$(least small lib_read_s_per_gib); s_mid=$(least lib lib_read_s_per_gib); s_big=$(least big lib_read_s_per_gib)
c_small=$(least small lib_read_cpu_s_per_gib); c_big=$(least big lib_read_cpu_s_per_gib)
rss_big=$(most big lib_read_peak_rss_mib); rss_mid=$(most lib lib_read_peak_rss_mib)
rss_small=$(most small lib_read_peak_rss_mib)
l_rcpu=$(least lib lib_read_recv_thread_cpu_s_per_gib); l_hcpu=$(least lib lib_read_host_thread_cpu_s_per_gib)
flat=$(awk -v a="$s_small" -v b="$s_mid" -v c="$s_big" 'BEGIN {if (a == "-" || b == "-" || c == "-") print "?"; else {m = a; if (b > m) m = b; if (c > m) m = c; n = a; if (b < n) n = b; if (c < n) n = c; print (m <= 1.25 * n ? "met" : "MISSED")}}')
d_ms=$(least disc discover_ms); d_found=$(least disc discover_found)

echo
echo "KivAPI benchmarks: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "receive buffer asked 100000000 bytes, got: library socket $(least lib lib_rcvbuf), bare loop $(least wire wire_read_rcvbuf)"
echo "best of $rounds rounds (writes, 256 MiB reads: of $((rounds * 3)) runs); MB/s = 10^6 bytes of unit data per second; reads ${read_mib} MiB, writes ${write_mib} MiB"
echo
printf '| %-48s | %12s | %12s | %12s | %-22s |\n' "figure" "bare (a)" "library (b)" "(b)/(a)" "target"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 50))" "$(printf -- '-%.0s' $(seq 14))" "$(printf -- '-%.0s' $(seq 14))" "$(printf -- '-%.0s' $(seq 14))" "$(printf -- '-%.0s' $(seq 24))"
row() { printf '| %-48s | %12s | %12s | %12s | %-22s |\n' "$@"; }
row "read: datagrams/s (streamer -> receiver)" "$(fmt "$w_dg")" "$(fmt "$l_dg")" "$(ratio "$l_dg" "$w_dg")" ""
row "read: MB/s" "$(fmt "$w_mb")" "$(fmt "$l_mb")" "$read_ratio" ">= 0.9: $(atleast "$read_ratio" 0.9)"
row "read: host CPU s per GiB (whole process)" "$(fmt "$w_cpu")" "$(fmt "$l_cpu")" "$(ratio "$l_cpu" "$w_cpu")" ""
row "read: of it receive thread / host thread" "" "$(fmt "$l_rcpu") / $(fmt "$l_hcpu")" "$(ratio "$l_rcpu" "$w_cpu")" ""
row "read: kernel drops (RcvbufErrors)" "$(fmt "$w_drop")" "$(fmt "$l_drop")" "" ""
row "read: re-requests (all library reads)" "" "$l_rr" "" "0: $( [ "$l_rr" = 0 ] && echo met || echo MISSED)"
row "read: every block in order and verified" "" "$l_ok" "" ""
row "read, kivsim as sender: datagrams/s" "$(fmt "$k_dg")" "$(fmt "$l_dg")" "$(ratio "$l_dg" "$k_dg")" ""
row "read, kivsim as sender: CPU s/GiB, drops" "$(fmt "$k_cpu"), $(fmt "$k_drop")" "" "" ""
row "write: round trips/s (stop-and-wait)" "$(fmt "$ww_rt")" "$(fmt "$lw_rt")" "$(ratio "$lw_rt" "$ww_rt")" ""
row "write: MB/s" "$(fmt "$ww_mb")" "$(fmt "$lw_mb")" "$write_ratio" ">= 0.9: $(atleast "$write_ratio" 0.9)"
row "write, kivsim as peer: round trips/s" "$(fmt "$kw_rt")" "$(fmt "$lw_rt")" "$(ratio "$lw_rt" "$kw_rt")" ""
row "write, diagnosis: library with the trace unsent" "$(fmt "$lw_rt")" "$(fmt "$q_rt")" "$(ratio "$q_rt" "$lw_rt")" ""
row "write vs atftp put to tftpd-hpa: MB/s" "$(fmt "$t_mb")" "$(fmt "$lw_mb")" "$tftp_ratio" ">= 1.4: $(atleast "$tftp_ratio" 1.4)"
row "micro: HandleStrmDrvPkt ns/datagram" "" "$m_handle" "" ""
row "micro: receive turn (no recvfrom) ns/datagram" "" "$m_turn" "" ""
row "micro: AppendData ns/datagram" "" "$m_append" "" ""
row "memory: peak RSS MiB, ${big_mib} MiB read" "" "$(fmt "$rss_big")" "" "< 64: $(below "$rss_big" 64)"
row "memory: peak RSS MiB, ${small_mib} / ${read_mib} MiB read" "" "$(fmt "$rss_small") / $(fmt "$rss_mid")" "" ""
row "scale: s per GiB read, ${small_mib} / ${read_mib} / ${big_mib} MiB" "" "$(fmt "$s_small") / $(fmt "$s_mid") / $(fmt "$s_big")" "" "flat (25%): $flat"
row "scale: CPU s per GiB, ${small_mib} / ${read_mib} / ${big_mib} MiB" "" "$(fmt "$c_small") / $(fmt "$l_cpu") / $(fmt "$c_big")" "" ""
row "scale: discovery, 250 units, ms to list all" "" "$(fmt "$d_ms") ($d_found)" "" ""
row "scale: one announcement, 1 / 250 listed, ns" "" "$a1 / $a250" "$(ratio "$a250" "$a1")" ""

# The loss rows: seconds (the best run), with the recovery requests of that
# kind of run and whether every block arrived in order and checked.
loss_s() { # name kind: read|write
  local s; s=$(least "$1" "lib_$2_s")
  if [ "$2" = read ] && [ "$(least "$1" lib_read_units_ok)" != 1 ]; then s="$s NOT EXACT"; fi
  if [ "$2" = write ] && [ "$(least "$1" lib_write_result)" != 0 ]; then s="$s FAILED"; fi
  echo "$s"
}
loss_row() { # label clean-name on-name off-name kind target-kind target
  local on off clean rr verdict
  on=$(loss_s "$3" "$5"); off=$(loss_s "$4" "$5"); clean=$(least "$2" "lib_$5_s")
  rr=$(most "$3" "lib_$5_recovery_requests")
  case $6 in
    ratio) verdict="<= $7 x clean: $(awk -v a="${on%% *}" -v c="$clean" -v t="$7" 'BEGIN {if (a == "-" || c == "-") print "?"; else print (a <= t * c ? "met" : "MISSED")}')" ;;
    abs) verdict="<= $7 s: $(awk -v a="${on%% *}" -v t="$7" 'BEGIN {if (a == "-") print "?"; else print (a <= t ? "met" : "MISSED")}')" ;;
  esac
  printf '| %-42s | %10s | %10s | %14s | %10s | %-22s |\n' "$1" "$(fmt "$clean")" "$(fmt "${off%% *}")${off#"${off%% *}"}" \
    "$(fmt "${on%% *}")${on#"${on%% *}"}" "$rr" "$verdict"
}
echo
echo "Under loss (kivsim's seeded --drop): seconds, best of $rounds runs with the recovery timer at $recovery_ms ms, one run without it"
echo
printf '| %-42s | %10s | %10s | %14s | %10s | %-22s |\n' "case" "clean s" "timer off" "timer on" "recovery" "target"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 44))" "$(printf -- '-%.0s' $(seq 12))" "$(printf -- '-%.0s' $(seq 12))" "$(printf -- '-%.0s' $(seq 16))" "$(printf -- '-%.0s' $(seq 12))" "$(printf -- '-%.0s' $(seq 24))"
loss_row "read ${loss_read_mib} MiB, 1 % data lost" lossclean_r loss1_on loss1_off read ratio 2
loss_row "read ${loss_read_mib} MiB, 5 % data lost" lossclean_r loss5_on loss5_off read abs 1
loss_row "read ${loss20_mib} MiB, 20 % data lost" - loss20_on loss20_off read abs 2
loss_row "write ${loss_write_mib} MiB, 1 % chunks lost" lossclean_w losswr_on losswr_off write ratio 2

echo
if [ -s "$work/errors.txt" ]; then
  echo "messages from the programs:"; sort -u "$work/errors.txt" | head -20
fi
