#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# libKivAPI.so must define exactly the fifteen exports and nothing else.
set -eu
lib=$1
def=$2
want=$(sed -n 's/^    \([A-Za-z]*\)$/\1/p' "$def" | sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$got" ]; then
  echo "exports of $lib differ from the fifteen:" >&2
  diff -u /dev/fd/3 /dev/fd/4 3<<W 4<<G >&2 || true
$want
W
$got
G
  exit 1
fi
echo "libKivAPI.so exports exactly $(echo "$got" | wc -l) names"
