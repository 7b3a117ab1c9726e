#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The LAN lab: units in network namespaces of their own on bridged networks,
# a host namespace with an adapter on each of two of them, and faults made in
# the network itself (nftables in the bridge for loss and partitions,
# vde_switch with wirefilter for delay), against the Linux library through
# kivctl.
#
#   tests/lan/run-lan-tests.sh LINUX_BUILD_DIR [--mingw MINGW_BUILD_DIR] [CASE...]
#
# With no CASE every case runs; `tests/lan/run-lan-tests.sh build/linux loss`
# runs one (the names are in cases.sh). With the cross build, the case wine
# runs kivctl.exe and kivsim.exe under Wine on the lab (Wine must be there:
# the test command's Wine step installs it). Everything runs inside one outer
# private namespace (user, network and mount), which stops at once unless
# loopback is its only interface; every address is in 198.18.0.0/15, which
# no network routes. Works as any user where user namespaces are allowed;
# the delay case also needs read and write rights on /dev/net/tun.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: $0 LINUX_BUILD_DIR [--mingw MINGW_BUILD_DIR] [CASE...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "$1" && pwd)
shift
mingw=""
if [ "${1:-}" = --mingw ]; then
  mingw=$(cd "$2" && pwd)
  shift 2
fi
for tool in ip bridge nft ethtool vde_switch wirefilter unshare timeout; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ] && [ ! -x "/sbin/$tool" ]; then
    echo "missing $tool (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
for f in tools/kivsim/kivsim tools/kivctl/kivctl tests/wine/wine_pattern_file; do
  if [ ! -x "$linux/$f" ]; then
    echo "missing $linux/$f: build the Linux tree first" >&2
    exit 1
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kivapi-lan.XXXXXX")
if [ -z "${KIVAPI_LAN_KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "keeping $work"
fi
trap 'exit 1' INT TERM HUP
export PATH="$PATH:/usr/sbin:/sbin"
rc=0
timeout 900 unshare -rnm sh "$here/cases.sh" "$work" "$linux" "$mingw" "$@" || rc=$?
exit "$rc"
