#!/bin/sh
# Runs a command in a private network namespace in which only loopback is up.
# Nothing sent from inside can reach another machine.
set -e
if [ "$#" -eq 0 ]; then
  echo "usage: netns-run.sh COMMAND [ARG...]" >&2
  exit 2
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
