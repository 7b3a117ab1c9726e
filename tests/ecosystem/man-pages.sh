#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The man pages format without warnings and name every option that the
# tools' own --help lists, so that a new option does not go undocumented.
#   tests/ecosystem/man-pages.sh BUILD_DIR
set -eu
[ "$#" -eq 1 ] || { echo "usage: man-pages.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
man=$(cd "$(dirname "$0")/../../doc/man" && pwd)
status=0

options() { grep -oE -- '--[a-z0-9][a-z0-9-]*' | grep -vx -- '--help' | sort -u; }
check() { # page, help texts
  warnings=$(groff -man -Tutf8 -ww -z "$man/$1" 2>&1)
  [ -z "$warnings" ] || { echo "man-pages: $1: $warnings" >&2; status=1; }
  documented=$(sed 's/\\-/-/g' "$man/$1" | options)
  for opt in $(echo "$2" | options); do
    echo "$documented" | grep -qx -- "$opt" || { echo "man-pages: $1 does not document $opt" >&2; status=1; }
  done
}

check kivsim.1 "$("$build/tools/kivsim/kivsim" --help)"
ctl=$build/tools/kivctl/kivctl
# kivctl's commands as its help lists them, from its table of commands:
# every subcommand of a subcommand too, the leaves being the commands.
help=
commands=
walk() { # the words of a command, "" for kivctl itself
  # shellcheck disable=SC2086 # a subcommand path is words
  text=$($ctl $1 --help)
  help="$help
$text"
  subs=$(echo "$text" | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
  [ -n "$subs" ] || commands="$commands
${1# }"
  for s in $subs; do walk "$1 $s"; done
}
walk ""
[ -n "$commands" ] || { echo "man-pages: kivctl --help lists no command" >&2; status=1; }
check kivctl.1 "$help"
page=$(sed 's/\\-/-/g; s/\\fR//g; s/\\fB//g' "$man/kivctl.1")
echo "$commands" | while IFS= read -r c; do
  [ -z "$c" ] || echo "$page" | grep -q -- "$c" || { echo "man-pages: kivctl.1 lacks $c" >&2; exit 1; }
done || status=1
[ "$status" -eq 0 ] && echo "man-pages: ok"
exit "$status"
