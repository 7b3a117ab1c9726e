#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a private network namespace in which only loopback is up.
# Nothing sent from inside can reach another machine.
#
# The namespace's ephemeral ports end below 52200: a socket bound to port 0
# (a test's host socket, a probe) could otherwise get the units' port 52293
# or one of the library's ports 52295 to 52395, and a simulated unit or an
# Open started after it would find that port taken.
set -e
if [ "$#" -eq 0 ]; then
  echo "usage: netns-run.sh COMMAND [ARG...]" >&2
  exit 2
fi
exec unshare -rn sh -c 'ip link set lo up &&
  echo "32768 52199" > /proc/sys/net/ipv4/ip_local_port_range && exec "$@"' netns-run "$@"
