#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Redraws the host guide's sequence diagrams, doc/diagrams/*.svg, from their
# mscgen sources doc/diagrams/*.msc. With --check, draws them aside and fails
# when a committed SVG is not what its source draws (the test command runs
# that). Installs mscgen from Debian's packages when it is missing (as root).
#   scripts/draw-diagrams.sh [--check]
set -eu
cd "$(dirname "$0")/.."
check=0
[ "${1:-}" = "--check" ] && check=1
if ! command -v mscgen >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "draw-diagrams: mscgen is missing (apt-get install mscgen)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends mscgen >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for src in doc/diagrams/*.msc; do
  svg=${src%.msc}.svg
  mscgen -T svg -o "$work/out.svg" "$src"
  if [ "$check" -eq 1 ]; then
    if ! cmp -s "$work/out.svg" "$svg"; then
      echo "draw-diagrams: $svg is not what $src draws; run scripts/draw-diagrams.sh" >&2
      status=1
    fi
  else
    cp "$work/out.svg" "$svg"
    echo "drew $svg"
  fi
done
[ "$check" -eq 0 ] || [ "$status" -ne 0 ] || echo "draw-diagrams: every diagram is what its source draws"
exit "$status"
