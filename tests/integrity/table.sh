#!/bin/sh
# Gathers the rows the integrity cases left in REPORT_DIR into one table,
# printed and written to OUT.
set -eu
dir=$1
out=$2
{
  echo "| case | op | MiB | s | requests | re-requests | timer resends | status resends | status polls | sim dropped | sim duplicated | sim reordered | sim delayed | silences | reboots | differing bytes | result |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  if [ -d "$dir" ]; then
    find "$dir" -name '*.row' | sort | xargs -r cat
  fi
} >"$out"
cat "$out"
