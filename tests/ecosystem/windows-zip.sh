#!/bin/sh
# Builds the Windows zip of a MinGW build and checks it: the DLL, the
# Microsoft import library with the fifteen names, the .def, the header,
# kivctl.exe (importing only KivAPI.dll and system DLLs), the example host
# (source and program) and the readme.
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
got=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$got" = "KivAPI.def KivAPI.dll KivAPI.h KivAPI.lib README.txt examples/ examples/list_and_read.c examples/list_and_read.exe kivctl.exe " ] || fail "the zip holds: $got"
unzip -q "$zip" -d "$work/z"

names=$(sed -n 's/^    \([A-Za-z]*\)$/\1/p' "$repo/KivAPI/api/KivAPI.def")
syms=$(i686-w64-mingw32-nm "$work/z/KivAPI.lib" 2>/dev/null)
for n in $names; do
  # cdecl names carry one leading underscore on 32-bit Windows.
  echo "$syms" | grep -q " __imp__$n\$" || fail "KivAPI.lib lacks $n"
done
i686-w64-mingw32-objdump -p "$work/z/KivAPI.dll" | grep -q "DLL Name" || fail "KivAPI.dll is no DLL"
imports=$(i686-w64-mingw32-objdump -p "$work/z/kivctl.exe" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kivapi.dll|kernel32.dll|ws2_32.dll|advapi32.dll|ole32.dll|bcrypt.dll|msvcrt.dll|user32.dll|shell32.dll|api-ms-win-*) ;;
    *) fail "kivctl.exe needs $dll, which the zip does not hold" ;;
  esac
done
echo "windows-zip: $(basename "$zip"): $got"
echo "windows-zip: kivctl.exe imports: $imports"
echo "windows-zip: ok"
