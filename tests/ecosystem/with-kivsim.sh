#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs COMMAND against simulated units, inside a private network namespace:
#   tests/netns-run.sh tests/ecosystem/with-kivsim.sh KIVSIM [ARG...] -- COMMAND [ARG...]
# The library is bound to 127.0.0.1 through a registry tree of its own
# (KIVAPI_REGISTRY_ROOT); kivsim runs with ARGs on 127.0.0.2 and up.
set -eu
usage() { echo "usage: with-kivsim.sh KIVSIM [ARG...] -- COMMAND [ARG...]" >&2; exit 2; }
[ "$#" -ge 3 ] || usage
kivsim=$1; shift

# Refuse to start a unit or a host outside a namespace of our own: discovery
# is a broadcast that would leave the machine.
links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
if [ "$links" != "lo " ]; then
  echo "with-kivsim.sh: refusing to run with interfaces: $links(use tests/netns-run.sh)" >&2
  exit 2
fi

simargs=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  simargs="$simargs $1"; shift
done
[ "$#" -ge 2 ] || usage
shift

work=$(mktemp -d)
key=$work/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK
mkdir -p "$key"
printf '127.0.0.1\000' > "$key/KivNetworkAdapterIpAddress"
export KIVAPI_REGISTRY_ROOT=$work/registry

# shellcheck disable=SC2086 # the unit's arguments are words
"$kivsim" --duration 120 $simargs > "$work/kivsim.log" 2>&1 &
sim=$!
stop() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap 'stop; rm -rf "$work"' EXIT
i=0
until grep -q '^kivsim: unit' "$work/kivsim.log"; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$sim" 2>/dev/null; then
    echo "with-kivsim.sh: kivsim did not start:" >&2; cat "$work/kivsim.log" >&2; exit 1
  fi
  sleep 0.05
done

rc=0
timeout 120 "$@" || rc=$?
stop
if [ "$rc" -ne 0 ]; then
  echo "with-kivsim.sh: $1 failed ($rc); kivsim said:" >&2; cat "$work/kivsim.log" >&2
fi
exit "$rc"
