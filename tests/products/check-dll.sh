#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# KivAPI.dll must be a PE32 i386 DLL that exports exactly the fifteen plain
# names and imports only system DLLs.
set -eu
dll=$1
def=$2
dump=$(i686-w64-mingw32-objdump -p "$dll")
echo "$dump" | grep -q 'file format pei-i386' || { echo "not a PE32 i386 image" >&2; exit 1; }
echo "$dump" | grep -Eq 'Characteristics.*' && echo "$dump" | grep -q 'DLL' || { echo "not a DLL" >&2; exit 1; }
want=$(sed -n 's/^    \([A-Za-z]*\)$/\1/p' "$def" | sort)
# The name table lists one export a line: "	[   0] AccessData".
got=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_@]*\)$/\1/p' | sort)
if [ "$want" != "$got" ]; then
  echo "exports of $dll differ from the fifteen plain names:" >&2
  echo "$got" >&2
  exit 1
fi
imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
for name in $imports; do
  case "$name" in
    KERNEL32.DLL|WS2_32.DLL|ADVAPI32.DLL|OLE32.DLL|MSVCRT.DLL|API-MS-WIN-CRT-*.DLL|UCRTBASE.DLL) ;;
    *) echo "KivAPI.dll imports a non-system DLL: $name" >&2; exit 1 ;;
  esac
done
echo "KivAPI.dll: PE32 i386 DLL, $(echo "$got" | wc -l) exports, imports: $(echo $imports)"
