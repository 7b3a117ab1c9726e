#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages of a Linux build and checks what each holds and
# depends on, and that lintian finds nothing but what the packages' own
# overrides explain; then checks that the unpacked packages work together:
# the tools find the library, and a host builds against the development files.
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
# The multiarch directory, as the distribution's own libraries.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib="usr/lib/$multiarch"
docs() { # package: its copyright, changelog and lintian overrides
  echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog\.gz usr/share/lintian/overrides/$1"
}
# The reference's pages, as one pattern each: they are many.
dev_doc=usr/share/doc/libkivapi-dev
reference_files=$(files libkivapi-dev | grep -c "^$dev_doc/reference/" || true)
[ "$reference_files" -ge 20 ] || fail "libkivapi-dev holds $reference_files reference files"
[ "$(files libkivapi-dev | grep -c "^$dev_doc/reference/.*\.js$" || true)" -eq 0 ] ||
  fail "the reference embeds JavaScript"
# shellcheck disable=SC2046 # docs prints one pattern a word
expect_files libkivapi0 "$lib/libKivAPI\.so\.0" "$lib/libKivAPI\.so\.$version" $(docs libkivapi0)
# shellcheck disable=SC2046
expect_files libkivapi-dev usr/include/KivAPI.h usr/include/KivAPI.hpp "$lib/libKivAPI\.so" \
  "$lib/pkgconfig/kivapi\.pc" \
  "$lib/cmake/KivAPI/KivAPIConfig\.cmake" "$lib/cmake/KivAPI/KivAPIConfigVersion\.cmake" \
  "$lib/cmake/KivAPI/KivAPITargets\.cmake" "$lib/cmake/KivAPI/KivAPITargets-[a-z]+\.cmake" \
  $(docs libkivapi-dev) "$dev_doc/host-guide\.md" "$dev_doc/diagrams/read\.svg" \
  "$dev_doc/diagrams/write\.svg" "$dev_doc/examples/list_and_read\.c" "$dev_doc/examples/cxx_read\.cpp" \
  $(files libkivapi-dev | grep "^$dev_doc/reference/" | sed 's/\./\\./g')
# shellcheck disable=SC2046
expect_files kivapi-tools usr/bin/kivctl usr/bin/kivsim usr/share/man/man1/kivctl\.1\.gz \
  usr/share/man/man1/kivsim\.1\.gz usr/share/kivapi/wireshark/kiv\.lua $(docs kivapi-tools)
for p in kivctl kivsim; do
  dpkg-deb --fsys-tarfile "$(deb kivapi-tools)" | tar xO "./usr/share/man/man1/$p.1.gz" | gzip -t ||
    fail "$p.1.gz is not gzip"
done
dpkg-deb --ctrl-tarfile "$(deb libkivapi0)" | tar xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "libkivapi0 has no ldconfig trigger"

# The distribution's own checks: no error, no warning. What the packages
# knowingly do otherwise is overridden in the package, with the reason
# (doc/debian/lintian-overrides).
lintian --fail-on error,warning "$out"/*.deb > "$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
if grep -v '^running with root' "$work/lintian.log" | grep -q .; then
  cat "$work/lintian.log" >&2
  fail "lintian reports"
fi
# The hardening tags, info-level ones too: the library parses datagrams from
# the network.
hardening=hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie
lintian --display-info --tags "$hardening" "$out"/*.deb > "$work/hardening.log" 2>&1 || true
if grep -v '^running with root' "$work/hardening.log" | grep -q .; then
  cat "$work/hardening.log" >&2
  fail "lintian's hardening tags"
fi
# Each package its own synopsis, and no verbatim line (two blanks) in the
# long descriptions, which would break their sentences.
synopses=$(for p in libkivapi0 libkivapi-dev kivapi-tools; do dpkg-deb -f "$(deb "$p")" Description | head -n 1; done)
[ "$(echo "$synopses" | sort -u | wc -l)" -eq 3 ] || fail "the packages share a synopsis: $synopses"
for p in libkivapi0 libkivapi-dev kivapi-tools; do
  dpkg-deb -f "$(deb "$p")" Description | tail -n +2 | grep -q '^  ' &&
    fail "$p's description has a verbatim line: $(dpkg-deb -f "$(deb "$p")" Description)"
done
# The licence, and the notices of the code of others compiled into the tools.
for p in libkivapi0 libkivapi-dev kivapi-tools; do
  c=$(dpkg-deb --fsys-tarfile "$(deb "$p")" | tar xO "./usr/share/doc/$p/copyright")
  echo "$c" | grep -qx 'License: Apache-2.0' || fail "$p's copyright names no Apache-2.0"
  for notice in 'License: BSD-3-clause' 'License: Expat'; do
    echo "$c" | grep -qx "$notice" || fail "$p's copyright lacks $notice"
  done
done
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
  n=$(files "$p" | grep -c "/reference/" || true)
  echo "packages: $(basename "$f"): $(files "$p" | grep -v "/reference/" | tr '\n' ' ')$([ "$n" -eq 0 ] || echo "and $n reference files")"
  echo "packages:   Depends: $(dpkg-deb -f "$f" Depends)"
done
echo "packages: ok"
