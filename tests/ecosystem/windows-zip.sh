#!/bin/sh
# Builds the Windows zip of a MinGW build and checks it: the DLL, the
# Microsoft import library with the fifteen names, the .def, both headers,
# kivctl.exe and kivsim.exe (importing only KivAPI.dll and system DLLs), the
# example hosts (sources and programs), the guide with its diagrams, the HTML
# reference, the dissector and the readme, which starts with the three steps
# to a first read.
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
# Everything but the reference's pages, which are many; they are counted.
got=$(unzip -Z1 "$zip" | grep -v '^doc/reference/.' | sort | tr '\n' ' ')
want="KivAPI.def KivAPI.dll KivAPI.h KivAPI.hpp KivAPI.lib README.txt doc/ doc/diagrams/ \
doc/diagrams/read.svg doc/diagrams/write.svg doc/host-guide.md doc/reference/ examples/ \
examples/cxx_read.cpp examples/cxx_read.exe examples/list_and_read.c examples/list_and_read.exe \
kivctl.exe kivsim.exe wireshark/ wireshark/kiv.lua "
[ "$got" = "$want" ] || fail "the zip holds: $got"
unzip -q "$zip" -d "$work/z"
pages=$(find "$work/z/doc/reference" -name '*.html' | wc -l)
[ "$pages" -ge 20 ] && [ -f "$work/z/doc/reference/index.html" ] || fail "the reference has $pages pages"
[ -f "$work/z/doc/reference/md_doc_host_guide.html" ] || fail "the reference lacks the guide"
# The readme starts with the three steps to a first read.
first=$(tr -d '\r' < "$work/z/README.txt" | grep -n -m 3 '^  [123]\. ' | cut -d: -f1 | tr '\n' ' ')
[ "$first" = "6 9 11 " ] || fail "README.txt does not start with the three steps (lines $first)"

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
