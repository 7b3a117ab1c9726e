#!/bin/sh
# Builds the Debian packages of a Linux build and checks what each holds and
# depends on; then checks that the unpacked packages work together: the
# tools find the library, and a host builds against the development files.
#   tests/ecosystem/packages.sh BUILD_DIR [OUT_DIR]
set -eu
[ "$#" -ge 1 ] || { echo "usage: packages.sh BUILD_DIR [OUT_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$build/packages}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
version=$(sed -n 's/^project(KivAPI VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
deb() { ls "$out/$1"_"$version"_*.deb 2>/dev/null || fail "no package $1"; }

# The files of a package, one a line, without directories.
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }
expect_files() { # package, then one extended regex per file, in sorted order
  pkg=$1; shift
  got=$(files "$pkg")
  [ "$(echo "$got" | wc -l)" -eq "$#" ] || { echo "$got" >&2; fail "$pkg holds $(echo "$got" | wc -l) files, expected $#"; }
  for re in "$@"; do
    echo "$got" | grep -Eqx "$re" || { echo "$got" >&2; fail "$pkg lacks $re"; }
  done
}
expect_depends() { # package, then patterns that must be among its dependencies
  pkg=$1; shift
  dep=$(dpkg-deb -f "$(deb "$pkg")" Depends)
  for want in "$@"; do
    echo "$dep" | tr ',' '\n' | sed 's/^ *//' | grep -Eqx "$want" || fail "$pkg depends on '$dep', lacks '$want'"
  done
}
lib='usr/lib(/[a-z0-9_-]+)?'
expect_files libkivapi0 "$lib/libKivAPI\.so\.0" "$lib/libKivAPI\.so\.$version"
expect_files libkivapi-dev usr/include/KivAPI.h "$lib/libKivAPI\.so" "$lib/pkgconfig/kivapi\.pc" \
  "$lib/cmake/KivAPI/KivAPIConfig\.cmake" "$lib/cmake/KivAPI/KivAPIConfigVersion\.cmake" \
  "$lib/cmake/KivAPI/KivAPITargets\.cmake" "$lib/cmake/KivAPI/KivAPITargets-[a-z]+\.cmake"
expect_files kivapi-tools usr/bin/kivctl usr/bin/kivsim usr/share/man/man1/kivctl\.1 \
  usr/share/man/man1/kivsim\.1 usr/share/kivapi/wireshark/kiv\.lua
expect_depends libkivapi0 'libc6 .*' 'libstdc\+\+6 .*'
expect_depends libkivapi-dev "libkivapi0 \(= $version\)"
expect_depends kivapi-tools "libkivapi0 \(= $version\)" 'libc6 .*' 'libssl3 .*'
dpkg-deb -f "$(deb libkivapi0)" Depends | grep -q libssl && fail "the runtime library must not need OpenSSL"
dpkg-deb --ctrl-tarfile "$(deb libkivapi0)" | tar xO ./shlibs | grep -q "^libKivAPI 0 libkivapi0 (>= $version)" \
  || fail "libkivapi0 has no shlibs entry"

# Unpacked side by side, as dpkg would place them.
root=$work/root
for p in libkivapi0 libkivapi-dev kivapi-tools; do dpkg-deb -x "$(deb "$p")" "$root"; done
libdir=$(dirname "$(find "$root/usr" -name libKivAPI.so.0)")
LD_LIBRARY_PATH=$libdir "$root/usr/bin/kivctl" --help > /dev/null || fail "the packaged kivctl does not start"
"$root/usr/bin/kivsim" --help > /dev/null || fail "the packaged kivsim does not start"
pc=$(find "$root/usr" -name kivapi.pc)
grep -qx 'prefix=/usr' "$pc" || fail "kivapi.pc in the package does not name /usr"
# shellcheck disable=SC2046 # pkg-config prints flags as words
PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$(dirname "$pc") \
  cc -std=c11 -Wall -Werror "$repo/tests/consumer/host.c" -o "$work/host" \
  $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags --libs kivapi) \
  || fail "a host does not build against the packaged development files"
cmake -S "$repo/tests/consumer" -B "$work/b" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/cmake.log" 2>&1 \
  && cmake --build "$work/b" >> "$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package on the packages"; }

for p in libkivapi0 libkivapi-dev kivapi-tools; do
  f=$(deb "$p")
  echo "packages: $(basename "$f"): $(files "$p" | tr '\n' ' ')"
  echo "packages:   Depends: $(dpkg-deb -f "$f" Depends)"
done
echo "packages: ok"
