#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The consumer test: installs a Linux build to a temporary prefix, builds the
# small host of this folder outside the tree twice (through the CMake package,
# then through pkg-config) and runs each build against kivsim in a private
# network namespace.
#   tests/consumer/run.sh BUILD_DIR
set -eu
[ "$#" -eq 1 ] || { echo "usage: tests/consumer/run.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "consumer: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
pc=$(find "$prefix" -name kivapi.pc) || true
[ -n "$pc" ] || fail "no kivapi.pc installed"
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$pc")
for f in include/KivAPI.h "$libdir/libKivAPI.so" "$libdir/libKivAPI.so.0" \
         "$libdir/cmake/KivAPI/KivAPIConfig.cmake" "$libdir/pkgconfig/kivapi.pc" \
         bin/kivsim bin/kivctl share/man/man1/kivctl.1.gz share/man/man1/kivsim.1.gz \
         share/kivapi/wireshark/kiv.lua; do
  [ -e "$prefix/$f" ] || fail "missing after install: $f"
done
grep -q "^prefix=$prefix\$" "$prefix/$libdir/pkgconfig/kivapi.pc" || fail "kivapi.pc does not name the prefix"

# Outside the tree: the host sees only what was installed.
cp -r "$here" "$work/src"

run_host() { # label, host binary
  ldd "$2" | grep -q "libKivAPI.so.0 => $prefix/" || { ldd "$2" >&2; fail "$1: not linked to the installed library"; }
  "$repo/tests/netns-run.sh" "$repo/tests/ecosystem/with-kivsim.sh" "$prefix/bin/kivsim" \
    --summary 1:100 --summary 2:50 --summary 9:7 -- "$2" 3 > "$work/$1.trace" 2> "$work/$1.err" \
    || { cat "$work/$1.err" >&2; tail -20 "$work/$1.trace" >&2; fail "$1: host failed"; }
  grep -q "consumer: ok" "$work/$1.err" || fail "$1: host did not report ok"
  echo "consumer: $1 build ok"
}

cmake -S "$work/src" -B "$work/b-config" -DCMAKE_PREFIX_PATH="$prefix" > "$work/config.log" \
  && cmake --build "$work/b-config" >> "$work/config.log" || { cat "$work/config.log" >&2; fail "find_package build"; }
run_host find_package "$work/b-config/host"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion kivapi)" = "$(sed -n 's/^Version: //p' "$PKG_CONFIG_PATH/kivapi.pc")" ] || fail "pkg-config version"
# shellcheck disable=SC2046 # pkg-config prints flags as words
cc -std=c11 -Wall -Wextra -Werror "$work/src/host.c" -o "$work/host-pc" $(pkg-config --cflags --libs kivapi) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kivapi)" || fail "pkg-config build"
run_host pkg-config "$work/host-pc"

cmake -S "$work/src" -B "$work/b-pc" -DKIVAPI_CONSUMER_PKGCONFIG=ON > "$work/pc.log" \
  && cmake --build "$work/b-pc" >> "$work/pc.log" || { cat "$work/pc.log" >&2; fail "pkg_check_modules build"; }
run_host pkg_check_modules "$work/b-pc/host"
