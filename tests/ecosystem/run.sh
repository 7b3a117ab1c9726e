#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The ecosystem tests, after the Linux build: the Debian packages, the man
# pages, the consumer of an installed tree, the Python binding (its tests and
# the README's install recipe) and the Wireshark dissector; with --mingw, also
# the Windows zip. Installs the Debian packages it needs when they are missing
# (as root). Every test that
# sends a datagram runs in a private network namespace.
#   tests/ecosystem/run.sh LINUX_BUILD_DIR [--mingw MINGW_BUILD_DIR]
set -eu
usage() { echo "usage: tests/ecosystem/run.sh LINUX_BUILD_DIR [--mingw MINGW_BUILD_DIR]" >&2; exit 2; }
[ "$#" -eq 1 ] || [ "$#" -eq 3 ] || usage
build=$(cd "$1" && pwd)
mingw=""
if [ "$#" -eq 3 ]; then
  [ "$2" = "--mingw" ] || usage
  mingw=$(cd "$3" && pwd)
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

install_missing() {
  missing=""
  for p in python3-pytest python3-venv python3-setuptools python3-wheel tshark pkg-config dpkg-dev \
    groff-base unzip iproute2 lintian; do
    dpkg -s "$p" > /dev/null 2>&1 || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "ecosystem: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  # Without this preseed tshark's install stops to ask about capture rights.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -q > /dev/null
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends $missing > /dev/null
}
install_missing

export KIVAPI_LIBRARY="$build/KivAPI/libKivAPI.so"
export KIVSIM="$build/tools/kivsim/kivsim"
export PYTHONDONTWRITEBYTECODE=1
for f in "$KIVAPI_LIBRARY" "$KIVSIM" "$build/tools/kivctl/kivctl"; do
  [ -e "$f" ] || { echo "ecosystem: $f is missing: build $build first" >&2; exit 1; }
done

failed=""
step() { # name, command...
  name=$1; shift
  echo "ecosystem: == $name"
  if "$@"; then :; else failed="$failed $name"; fi
}
pytest_in_netns() { # test dir
  # A temporary folder of its own, so that runs side by side do not clean
  # up each other's.
  tmp=$(mktemp -d)
  rc=0
  timeout 300 "$repo/tests/netns-run.sh" /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE \
    --basetemp "$tmp/pytest" "$repo/tests/$1" || rc=$?
  rm -rf "$tmp"
  return "$rc"
}

step packages timeout 300 "$here/packages.sh" "$build"
step man-pages timeout 300 "$here/man-pages.sh" "$build"
step consumer timeout 300 "$repo/tests/consumer/run.sh" "$build"
step python pytest_in_netns python
step python-install timeout 300 "$here/python-install.sh" "$build"
step wireshark pytest_in_netns wireshark
[ -n "$mingw" ] && step windows-zip timeout 300 "$here/windows-zip.sh" "$mingw"

if [ -n "$failed" ]; then
  echo "ecosystem: FAILED:$failed" >&2
  exit 1
fi
echo "ecosystem: all passed"
