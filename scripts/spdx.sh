#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The licence line of every source file: adds
# "SPDX-License-Identifier: Apache-2.0" where it is missing, as a comment of
# the file's kind (after a #! line), to the tracked files of the kinds below;
# other files (data, Markdown, JSON, the Debian changelog) take no comment.
#   scripts/spdx.sh           adds the line where it is missing
#   scripts/spdx.sh --check   lists the files without it, and fails if any
set -eu
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: Apache-2.0'
case "${1:-}" in
  --check) check=1 ;;
  "") check=0 ;;
  *) echo "usage: spdx.sh [--check]" >&2; exit 2 ;;
esac

# The line for a file of this name; nothing for kinds that take none.
line_for() {
  case $1 in
    *.c | *.cpp | *.h | *.hpp) printf '%s' "// $tag" ;;
    *.map) printf '%s' "/* $tag */" ;;
    *.lua) printf '%s' "-- $tag" ;;
    *.def) printf '%s' "; $tag" ;;
    *.1) printf '%s' ".\\\" $tag" ;;
    *.sh | *.py | *.cmake | *.cmake.in | *.pc.in | *.msc | *.toml | CMakeLists.txt | */CMakeLists.txt | \
      */Doxyfile.in) printf '%s' "# $tag" ;;
  esac
}

missing=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tmp=$work/file
git ls-files > "$work/list"
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  line=$(line_for "$f")
  [ -n "$line" ] || continue
  head -n 5 "$f" | grep -q 'SPDX-License-Identifier:' && continue
  missing=$((missing + 1))
  if [ "$check" -eq 1 ]; then
    echo "$f"
    continue
  fi
  # Written in place (cat >), so that the file keeps its mode.
  if head -n 1 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; printf '%s\n' "$line"; tail -n +2 "$f"; } > "$tmp"
  else
    { printf '%s\n' "$line"; cat "$f"; } > "$tmp"
  fi
  cat "$tmp" > "$f"
done < "$work/list"
if [ "$check" -eq 1 ] && [ "$missing" -gt 0 ]; then
  echo "spdx: $missing files lack the line \"$tag\" (scripts/spdx.sh adds it)" >&2
  exit 1
fi
[ "$check" -eq 1 ] || echo "spdx: added the line to $missing files"
