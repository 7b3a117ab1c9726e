#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Windows build on the LAN lab, run by cases.sh in a namespace of the
# lab with `ip netns exec`; each part has a wineserver of its own, started
# and checked in that namespace (tests/wine/namespace.sh): Wine makes a
# program's sockets inside wineserver.
#
#   wine.sh unit WORK MINGW NAME ADDR  kivsim.exe as the unit at ADDR, in
#                                    the unit's namespace NAME, until it is
#                                    stopped or its --duration ends
#   wine.sh host WORK MINGW LINUX   kivctl.exe in the host namespace against
#                                    the units cases.sh started
#
# WORK/prefix is the prepared prefix; WORK/NAME is the part's own directory.
set -eu
part=$1
work=$2
mingw=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mode="lan-wine-$part"
say() { echo "[$mode] $*"; }
. "$here/../wine/namespace.sh"

case $part in
  unit)
    dir=$work/$1
    mkdir -p "$dir"
    trap 'stop_wineserver' EXIT
    trap 'exit 1' INT TERM HUP
    start_wineserver
    wine "$mingw/tools/kivsim/kivsim.exe" --allow-any --addr "$2" --duration 200 &
    sim=$!
    # A TERM ends the wait; the exit trap stops the server, which ends the program.
    trap 'kill "$sim" 2>/dev/null || true; exit 0' TERM
    wait "$sim" || true
    ;;
  host)
    linux=$1
    dir=$work/host
    mkdir -p "$dir"
    cd "$dir"
    trap 'stop_wineserver' EXIT
    trap 'exit 1' INT TERM HUP
    start_wineserver
    bind_dll_to 198.18.0.1
    ctl=$mingw/tools/kivctl/kivctl.exe
    cp "$mingw/KivAPI/KivAPI.dll" "$(dirname "$ctl")/" 2>/dev/null || true
    rc=0
    timeout 60 wine "$ctl" --wait 2500 list >list.log 2>&1 || rc=$?
    tr -d '\r' <list.log | grep -oE '198\.18\.[0-9]+\.[0-9]+' | sort -t . -k 4,4n | tr '\n' ' ' >listed.txt
    echo "$rc" >list.rc
    # Reads: ADDR:LBA:COUNT, each compared with kivsim's pattern by cases.sh.
    for r in $LAN_WINE_READS; do
      a=${r%%:*}
      rest=${r#*:}
      rc=0
      timeout 60 wine "$ctl" read "$a" --lba "${rest%%:*}" --count "${rest#*:}" -o "read-$a.bin" \
        --progress none >"read-$a.log" 2>&1 || rc=$?
      echo "$rc" >"read-$a.rc"
    done
    # Writes: ADDR:LBA, of WORK/put.bin, verified by kivctl.exe and read back.
    for w in $LAN_WINE_WRITES; do
      a=${w%%:*}
      lba=${w#*:}
      rc=0
      timeout 60 wine "$ctl" write "$a" --lba "$lba" -i "$work/put.bin" --verify --progress none \
        >"write-$a.log" 2>&1 || rc=$?
      echo "$rc" >"write-$a.rc"
      rc=0
      timeout 60 wine "$ctl" read "$a" --lba "$lba" --count "$(($(stat -c %s "$work/put.bin") / 512))" \
        -o "back-$a.bin" --progress none >"back-$a.log" 2>&1 || rc=$?
      echo "$rc" >"back-$a.rc"
    done
    check_wineserver
    ;;
  *)
    echo "unknown part $part" >&2
    exit 2
    ;;
esac
