#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the cases of the known write and read failures against kivsim, each
# in a private network namespace of its own (loopback only), and prints one
# line per case: what was run, what happened, and right or WRONG.
#
#   bench/proof-table.sh [--build DIR] [--only NAME[,NAME]] [--list]
#
#   --build DIR  the Linux build directory (default: build/linux in the
#                repository root); kivsim, kivctl, libKivAPI.so and
#                bench/proof_reads must be built there
#   --only       run only these cases (names from --list)
#
# Right, for a write: kivctl said "complete" and the unit's image reads back
# equal to the file, or kivctl did not say "complete" (its exit status is not
# 0). For a read: every unit is handed out and equal to the unit's, or the
# read fails loudly; never success with units missing. A case that does not
# end within its time is killed and reported as "never ends". The exit
# status is 1 when any case is WRONG.
#
# Writes go to LBA 1000 of unit 127.0.0.2 from a file of random units and
# are read back through the same unit (its faults are spent by then, or hit
# only the write's own datagrams). The whole table takes about three minutes,
# most of it the cases that wait for a 5 s delay or a status poll on purpose.
#
# Nothing leaves the namespace: each case checks that it sees no interface
# but lo, the library is bound to 127.0.0.1 through a registry of the case's
# own (KIVAPI_REGISTRY_ROOT), kivsim runs for a bounded time and every
# kivctl run is killed at the case's time limit.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build="$repo/build/linux"
only=""
inside=""
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --list) list=1; shift ;;
    --inside) inside=$2; shift 2 ;;
    *) echo "usage: bench/proof-table.sh [--build DIR] [--only NAME[,NAME]] [--list]" >&2; exit 2 ;;
  esac
done
kivsim=$build/tools/kivsim/kivsim
kivctl=$build/tools/kivctl/kivctl
reads=$build/bench/proof_reads
export KIVAPI_LIBRARY=$build/KivAPI/libKivAPI.so

# name | runs | seconds a run may take | what was run (the table's words)
cases() {
  cat <<'EOF'
delay|3|60|80 random units; --delay response@3 --delay-ms 30 --drop in:data@6,7,8,9,10
delay-timer-off|1|120|the same with --recovery-ms 0, --delay-ms 5000 --drop in:data@5,6
seeded|6|120|2000 units; --seed S --delay response=0.02 --delay-ms 20 --drop in:data=0.1 (S = run)
bad-range|3|60|--bad-range 1008:2:7 added to the first case
next-duplicate|1|60|80 units; --ack-fields next --duplicate response@1 --drop in:data@20
pieces|1|90|4096 units (two 1 MiB pieces); --delay response@1024 --delay-ms 50 --drop in:data@1100..1107: the last answer of piece 1 comes during piece 2, while its chunks 75.. are lost
first-busy|1|100|8 units; --ack-fields first --write-busy-ms 600000
read-dup|1|60|read 2 units at 0; --drop data@1 --duplicate response@1, timer on and off
queue|1|240|--serve queue --drop data@100: one request for 64 MiB, then a read of 2 units; timer off and on (2 ms)
demo|3|120|kivctl --recovery-ms 2 demo (clean 64 MiB read and write); recovery requests
read-end|1|60|unit of 1048576 units: Python read(1048000, 1000), C++ blocks(1048570, 100)
EOF
}

if [ "$list" = 1 ]; then cases | cut -d'|' -f1,4 | tr '|' '\t'; exit 0; fi

# ------------------------------------------------------------ outside: one namespace per run

if [ -z "$inside" ]; then
  for f in "$kivsim" "$kivctl" "$reads" "$KIVAPI_LIBRARY"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "proof-table: missing $f: build first (cmake --build --preset linux)" >&2; exit 2; }
  done
  wrong=0
  printf '| %-18s | %-4s | %-70s | %s\n' "case" "run" "what happened" "verdict"
  while IFS='|' read -r name runs limit words; do
    if [ -n "$only" ] && ! echo ",$only," | grep -q ",$name,"; then continue; fi
    echo "# $name: $words"
    for run in $(seq "$runs"); do
      line=$(timeout -k 5 "$((limit + 30))" unshare -rn "$0" --build "$build" --inside "$name:$run:$limit" 2>/dev/null)
      rc=$?
      case $rc in
        0) verdict=right ;;
        1) verdict=WRONG ;;
        124 | 137) line="never ends (killed after $((limit + 30)) s)"; verdict=WRONG ;;
        *) line="could not run (exit $rc): $line"; verdict=ERROR ;;
      esac
      [ "$verdict" = right ] || wrong=1
      printf '| %-18s | %-4s | %-70s | %s\n' "$name" "$run" "$line" "$verdict"
    done
  done < <(cases)
  exit "$wrong"
fi

# ------------------------------------------------------------ inside: one run of one case

IFS=: read -r name run limit <<<"$inside"
ip link set lo up
if [ "$(ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ')" != "lo " ]; then
  echo "refusing to run: this namespace has interfaces besides lo"; exit 3
fi
# Ephemeral ports below the units' and the library's (tests/netns-run.sh).
echo "32768 52199" >/proc/sys/net/ipv4/ip_local_port_range
work=$(mktemp -d /tmp/kivproof-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if [ -n "${KIVPROOF_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work" || exit 3
export KIVAPI_REGISTRY_ROOT=$work/registry
mkdir -p "$KIVAPI_REGISTRY_ROOT"
"$kivctl" config adapter 127.0.0.1 >/dev/null || { echo "kivctl config adapter failed"; exit 3; }
started=$(date +%s)
left() { echo $((limit - ($(date +%s) - started))); }

start_sim() { # kivsim options...
  "$kivsim" --duration "$((limit + 10))" "$@" >sim.txt 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do # until its units answer discovery
    "$kivctl" --wait 100 list 2>/dev/null | grep -q 127.0.0.2 && return 0
    sleep 0.1
  done
  echo "kivsim did not start ($*)"; exit 3
}
stop_sim() { # leaves its statistics in sim.txt
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""
}
stat() { # field of kivsim's total line, e.g. "access requests"
  sed -n "s/^total: .*$1 \([0-9]*\).*/\1/p" sim.txt
}
ranges() { # unit numbers, one a line -> "1008-1009 1040"
  awk 'NR == 1 {a = b = $1; next} $1 == b + 1 {b = $1; next}
       {printf "%s ", (a == b ? a : a "-" b); a = b = $1} END {if (NR) printf "%s", (a == b ? a : a "-" b)}'
}

# Writes `units` random units with kivctl (its options first), reads them
# back and says what happened; returns 1 when kivctl said "complete" and the
# image differs.
write_case() { # units readback-ranges kivctl-options... -- kivsim-options...
  local units=$1 back=$2; shift 2
  local ctl=()
  while [ "$1" != -- ]; do ctl+=("$1"); shift; done
  shift
  head -c $((units * 512)) /dev/urandom >w.bin
  start_sim "$@"
  timeout "$(left)" "$kivctl" "${ctl[@]}" write 127.0.0.2 --lba 1000 -i w.bin --progress none >out.txt 2>err.txt
  local rc=$?
  if [ "$rc" = 124 ]; then echo "never ends (kivctl killed after $limit s)"; return 1; fi
  local said="not complete"
  [ "$(tail -1 out.txt)" = complete ] && said=complete
  local rr
  rr=$(sed -n 's/.*recovery requests \([0-9]*\).*/\1/p' out.txt | tail -1)
  # Read back what the unit holds, outside any refused run.
  local missing="" lba count
  for r in $back; do
    lba=${r%:*}; count=${r#*:}
    rm -f back.img back.img.*
    if ! timeout "$(left)" "$kivctl" read 127.0.0.2 --lba "$lba" --count "$count" -o back.img --force \
      --progress none >/dev/null 2>&1; then
      echo "exit $rc, $said; the read back of $lba+$count failed"; [ "$said" = complete ] && return 1; return 0
    fi
    missing="$missing $(cmp -l <(tail -c +$(((lba - 1000) * 512 + 1)) w.bin | head -c $((count * 512))) back.img 2>/dev/null |
      awk -v l="$lba" '{print int(($1 - 1) / 512) + l}' | uniq | ranges)"
  done
  missing=$(echo $missing)
  echo "exit $rc, $said${rr:+, $rr recovery requests}; units not as written: ${missing:-none}"
  [ "$said" = complete ] && [ -n "$missing" ] && return 1
  return 0
}

# Reads with kivctl and compares with the unit's pattern: wrong when it
# exits 0 without every unit.
read_case() { # lba count kivctl-options...
  local lba=$1 count=$2; shift 2
  rm -f r.img r.img.*
  timeout "$(left)" "$kivctl" "$@" read 127.0.0.2 --lba "$lba" --count "$count" -o r.img --force --progress none >out.txt 2>&1
  local rc=$?
  if [ "$rc" = 124 ]; then echo "never ends"; return 1; fi
  python3 "$here/proof_read.py" pattern "$lba" "$count" want.img
  local same=no
  cmp -s want.img r.img && same=yes
  echo "exit $rc, image whole and equal: $same"
  [ "$rc" = 0 ] && [ "$same" = no ] && return 1
  return 0
}

first_case=(--delay response@3 --delay-ms 30 --drop in:data@6,7,8,9,10)
case $name in
  delay)
    write_case 80 1000:80 -- "${first_case[@]}" ;;
  delay-timer-off)
    write_case 80 1000:80 --recovery-ms 0 -- --delay response@3 --delay-ms 5000 --drop in:data@5,6 ;;
  seeded)
    write_case 2000 1000:2000 -- --seed "$run" --delay response=0.02 --delay-ms 20 --drop in:data=0.1 ;;
  bad-range)
    write_case 80 "1000:8 1010:70" -- "${first_case[@]}" --bad-range 1008:2:7 ;;
  next-duplicate)
    write_case 80 1000:80 -- --ack-fields next --duplicate response@1 --drop in:data@20 ;;
  pieces)
    write_case 4096 1000:4096 -- --delay response@1024 --delay-ms 50 \
      --drop in:data@1100,1101,1102,1103,1104,1105,1106,1107 ;;
  first-busy)
    write_case 8 1000:8 -- --ack-fields first --write-busy-ms 600000 ;;
  read-dup)
    start_sim --drop data@1 --duplicate response@1
    on=$(read_case 0 2 --recovery-ms 2); a=$?
    stop_sim
    start_sim --drop data@1 --duplicate response@1
    off=$(read_case 0 2 --recovery-ms 0); b=$?
    echo "timer on: $on; timer off: $off"
    [ "$a$b" = 00 ] ;;
  queue)
    verdict=0; summary=""; off_dg=0; off_wait=0
    for rec in 0 2; do
      start_sim --serve queue --drop data@100
      got=$(KIVAPI_TRACE=off KIVAPI_RECOVERY_MS=$rec timeout "$(left)" "$reads" whole 0 131072 2>/dev/null | grep '^units')
      stop_sim
      read -r _ units _ exact _ result _ secs _ next_units _ next_s <<<"$got"
      requests=$(stat "access requests")
      dg=$(sed -n 's/^total: .*(data \([0-9]*\)).*/\1/p' sim.txt)
      summary="$summary timer $([ "$rec" = 0 ] && echo off || echo "on ($rec ms)"): result ${result:-?}, $exact of 131072 units exact, $requests requests heard (1 of them the next read's), $dg data datagrams, ${secs:-?} s, the next read ${next_s:-?} s;"
      [ "${result:-x}" = 0 ] && [ "$exact" != 131072 ] && verdict=1
      [ "$next_units" = 2 ] || verdict=1
      if [ "$rec" = 0 ]; then off_dg=$dg; off_wait=${next_s:-0}; continue; fi
      # The timer must not cost a queueing unit more than it saves.
      awk -v on="$dg" -v off="$off_dg" 'BEGIN {exit !(on > off * 1.01)}' && verdict=1
      awk -v on="${next_s:-99}" -v off="$off_wait" 'BEGIN {exit !(on > off + 0.2)}' && verdict=1
    done
    echo "${summary%;}"
    exit $verdict ;;
  demo)
    timeout "$(left)" "$kivctl" --recovery-ms 2 demo --progress none >out.txt 2>&1
    rc=$?
    r=$(awk '/^== kivctl read/ {s = "read"} /^== kivctl write/ {s = "write"}
             /recovery requests/ {match($0, /recovery requests [0-9]+/); n[s] = substr($0, RSTART + 18, RLENGTH - 18)}
             END {printf "read %d, write %d", n["read"], n["write"]}' out.txt)
    echo "exit $rc; recovery requests: $r"
    [ "$rc" = 0 ] && [ "$r" = "read 0, write 0" ] ;;
  read-end)
    start_sim --pattern-units 1048576
    py=$(timeout "$(left)" python3 "$here/proof_read.py" read 1048000 1000 2>&1 | grep "^units" | tail -1)
    cxx=$(KIVAPI_TRACE=off timeout "$(left)" "$reads" blocks 1048570 100 2>/dev/null | grep "^units" | tail -1)
    echo "Python: $py; C++: $cxx"
    # Every unit that exists, then the unit's error.
    [[ "$py" == "units 576 exact 576 error "* && "$py" != *"error none" ]] &&
      [[ "$cxx" == "units 6 exact 6 error "* && "$cxx" != *"error none" ]] ;;
  *) echo "no case $name"; exit 2 ;;
esac
