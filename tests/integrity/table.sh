#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Gathers the rows the integrity cases left in REPORT_DIR into one table,
# printed and written to OUT.
set -eu
dir=$1
out=$2
# The last four columns are the same case's run with the recovery timer on
# (its .timer file); "-" where that run left none.
{
  echo "| case | op | MiB | s | requests | re-requests | timer resends | status resends | status polls | sim dropped | sim duplicated | sim reordered | sim delayed | silences | reboots | differing bytes | result | recovery timer: s | requests | recovery requests | differing bytes |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  # A case run only with the timer has no row of its own: dashes stand for it.
  if [ -d "$dir" ]; then
    find "$dir" -name '*.row' -o -name '*.timer' | sed 's/\.[a-z]*$//' | sort -u | while read -r stem; do
      if [ -f "$stem.row" ]; then
        row=$(cat "$stem.row")
      else
        row="| ${stem##*/[0-9][0-9][0-9]-} |$(printf ' - |%.0s' $(seq 16))"
      fi
      if [ -f "$stem.timer" ]; then
        printf '%s%s\n' "$row" "$(cat "$stem.timer")"
      else
        printf '%s - | - | - | - |\n' "$row"
      fi
    done
  fi
} >"$out"
cat "$out"
