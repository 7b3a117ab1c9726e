#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The README's recipe for installing the Python binding on Debian, followed
# as written: a virtual environment of Debian's Python that sees the system's
# packages, and pip without build isolation, so that pip takes Debian's
# setuptools and wheel instead of fetching them. Then the installed binding,
# from outside the source tree, against kivsim.
#   tests/ecosystem/python-install.sh BUILD_DIR
# Every step runs in a private network namespace: pip cannot reach an index,
# and the session's discovery broadcast stays on loopback.
set -eu
[ "$#" -eq 1 ] || { echo "usage: python-install.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "python-install: $*" >&2; exit 1; }

# A copy, since the build leaves its build/ and egg-info beside the sources.
cp -r "$repo/python" "$work/src"
cd "$work"
venv=$work/kivapi-venv
"$repo/tests/netns-run.sh" /usr/bin/python3 -m venv --system-site-packages "$venv" \
  > venv.log 2>&1 || { cat venv.log >&2; fail "venv"; }
"$repo/tests/netns-run.sh" "$venv/bin/pip" install --no-build-isolation \
  --disable-pip-version-check "$work/src" > pip.log 2>&1 || { cat pip.log >&2; fail "pip install"; }

# The installed package, not the sources: run from a folder without them.
mkdir run && cd run
env -u PYTHONPATH KIVAPI_LIBRARY="$build/KivAPI/libKivAPI.so" \
  timeout 120 "$repo/tests/netns-run.sh" "$repo/tests/ecosystem/with-kivsim.sh" "$build/tools/kivsim/kivsim" \
  --units 1 -- "$venv/bin/python" -c '
import sys, kivapi
assert kivapi.__file__.startswith(sys.prefix), kivapi.__file__
with kivapi.open(trace="off") as kiv:
    kiv.connect(kiv.wait_for_units(1)[0])
    print("python-install: read", sum(b.unit_count for b in kiv.read(0, 1000)), "units with",
          kivapi.__file__)
' > session.log 2>&1 || { cat session.log >&2; fail "the installed binding"; }
cat session.log
grep -q '^python-install: read 1000 units with .*/kivapi-venv/lib/python3[.0-9]*/site-packages/kivapi/__init__.py$' \
  session.log || fail "unexpected output"
# The session's trace was off: nothing but the line above.
[ "$(wc -l < session.log)" -eq 1 ] || fail "more on standard output than the host's own line"
echo "python-install: ok"
