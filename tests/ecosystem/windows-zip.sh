#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Windows zip of a MinGW build and checks it: one top-level
# folder named as the zip, holding the DLL, the Microsoft import library
# with the fifteen names, the .def, both headers, kivctl.exe and kivsim.exe
# (importing only KivAPI.dll and system DLLs), the example hosts (sources and
# programs, with the DLL beside them, where Windows looks first), the guide
# with its diagrams, the HTML reference, the dissector, the licence with the
# third-party notices and their licence texts, and the readme, which starts
# with the three steps to a first read.
#   tests/ecosystem/windows-zip.sh MINGW_BUILD_DIR [OUT_DIR]
set -eu
[ "$#" -ge 1 ] || { echo "usage: windows-zip.sh MINGW_BUILD_DIR [OUT_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$build/packages}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "windows-zip: $*" >&2; exit 1; }

rm -rf "$out"
(cd "$build" && cpack -G ZIP -B "$out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
zip=$(ls "$out"/KivAPI-*-win32.zip) || fail "no zip"
top=$(basename "$zip" .zip)
outside=$(unzip -Z1 "$zip" | grep -v "^$top/" || true)
[ -z "$outside" ] || fail "the zip holds entries outside $top/: $outside"
# Everything but the reference's pages, which are many; they are counted.
got=$(unzip -Z1 "$zip" | sed "s|^$top/||" | grep -v '^doc/reference/.' | grep . | sort | tr '\n' ' ')
want="KivAPI.def KivAPI.dll KivAPI.h KivAPI.hpp KivAPI.lib LICENSE.txt README.txt \
THIRD-PARTY-NOTICES.txt doc/ doc/diagrams/ \
doc/diagrams/read.svg doc/diagrams/write.svg doc/host-guide.md doc/reference/ examples/ \
examples/KivAPI.dll examples/cxx_read.cpp examples/cxx_read.exe examples/list_and_read.c \
examples/list_and_read.exe kivctl.exe kivsim.exe licenses/ licenses/CLI11.txt licenses/GPL-3.txt \
licenses/gcc-runtime.txt licenses/mingw-w64.txt licenses/nlohmann-json.txt wireshark/ \
wireshark/kiv.lua "
[ "$got" = "$want" ] || fail "the zip holds: $got"
unzip -q "$zip" -d "$work/unpacked"
ln -s "$work/unpacked/$top" "$work/z"
cmp -s "$work/z/KivAPI.dll" "$work/z/examples/KivAPI.dll" || fail "examples/KivAPI.dll is not the library"
cmp -s "$work/z/LICENSE.txt" "$repo/LICENSE" || fail "LICENSE.txt is not the project's licence"
# Each licence text is named in the notices, and each is what its Debian
# package says.
for f in "$work"/z/licenses/*; do
  grep -q "licenses\\\\$(basename "$f")" "$work/z/THIRD-PARTY-NOTICES.txt" ||
    fail "THIRD-PARTY-NOTICES.txt does not name licenses\\$(basename "$f")"
done
grep -q 'Redistribution and use in source and binary forms' "$work/z/licenses/CLI11.txt" || fail "CLI11.txt"
grep -q 'Permission is hereby granted' "$work/z/licenses/nlohmann-json.txt" || fail "nlohmann-json.txt"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$work/z/licenses/gcc-runtime.txt" || fail "gcc-runtime.txt"
grep -q 'winpthreads' "$work/z/licenses/mingw-w64.txt" || fail "mingw-w64.txt"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$work/z/licenses/GPL-3.txt" || fail "GPL-3.txt"
pages=$(find "$work/z/doc/reference" -name '*.html' | wc -l)
[ "$pages" -ge 20 ] && [ -f "$work/z/doc/reference/index.html" ] || fail "the reference has $pages pages"
[ -f "$work/z/doc/reference/md_doc_host_guide.html" ] || fail "the reference lacks the guide"
# The readme starts with the three steps to a first read.
first=$(tr -d '\r' < "$work/z/README.txt" | grep -n -m 3 '^  [123]\. ' | cut -d: -f1 | tr '\n' ' ')
[ "$first" = "6 9 16 " ] || fail "README.txt does not start with the three steps (lines $first)"

names=$(sed -n 's/^    \([A-Za-z]*\)$/\1/p' "$repo/KivAPI/api/KivAPI.def")
syms=$(i686-w64-mingw32-nm "$work/z/KivAPI.lib" 2>/dev/null)
for n in $names; do
  # cdecl names carry one leading underscore on 32-bit Windows.
  echo "$syms" | grep -q " __imp__$n\$" || fail "KivAPI.lib lacks $n"
done
i686-w64-mingw32-objdump -p "$work/z/KivAPI.dll" | grep -q "DLL Name" || fail "KivAPI.dll is no DLL"
for exe in kivctl.exe kivsim.exe examples/cxx_read.exe examples/list_and_read.exe; do
  imports=$(i686-w64-mingw32-objdump -p "$work/z/$exe" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
  for dll in $imports; do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
      kivapi.dll|kernel32.dll|ws2_32.dll|advapi32.dll|ole32.dll|bcrypt.dll|msvcrt.dll|user32.dll|shell32.dll|api-ms-win-*) ;;
      *) fail "$exe needs $dll, which the zip does not hold" ;;
    esac
  done
  echo "windows-zip: $exe imports: $imports"
done
echo "windows-zip: $(basename "$zip"): $got and $pages reference pages"
echo "windows-zip: ok"
