#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when an #include in KivAPI/ points up the library's layer order (the
# README's Layout section): a folder may include its own files and those of
# the folders below it, never one beside it or above it. A bare name is a file
# beside the includer or in one folder of KivAPI/ (as the public header is
# included from outside). A folder the order does not know fails too, so that
# a new one gets its place.
set -eu
cd "$(dirname "$0")/.."

# The rank of a folder: the higher, the closer to the host.
rank() {
  case $1 in
  api) echo 5 ;;
  stream) echo 4 ;;
  store) echo 3 ;;
  protocol | trace) echo 2 ;;
  platform) echo 1 ;;
  include | contracts) echo 0 ;;
  *) echo "" ;;
  esac
}

status=0
for file in $(find KivAPI -name '*.h' -o -name '*.hpp' -o -name '*.cpp' | sort); do
  from=$(echo "$file" | cut -d/ -f2)
  from_rank=$(rank "$from")
  if [ -z "$from_rank" ]; then
    echo "$file: folder $from/ has no place in the layer order" >&2
    status=1
    continue
  fi
  # Quoted includes only: <...> are the system's and the C++ library's.
  for target in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
    case $target in
    */*) to=$(echo "$target" | cut -d/ -f1) ;;
    *)
      found=$(find KivAPI -mindepth 2 -maxdepth 2 -name "$target")
      if [ -f "$(dirname "$file")/$target" ]; then
        to=$from
      elif [ "$(echo "$found" | grep -c .)" -eq 1 ]; then
        to=$(echo "$found" | cut -d/ -f2)
      else
        echo "$file: #include \"$target\": not found in one folder of KivAPI/" >&2
        status=1
        continue
      fi
      ;;
    esac
    to_rank=$(rank "$to")
    if [ -z "$to_rank" ]; then
      echo "$file: #include \"$target\": folder $to/ has no place in the layer order" >&2
      status=1
    elif [ "$to" != "$from" ] && [ "$to_rank" -ge "$from_rank" ]; then
      echo "$file: #include \"$target\" points up or sideways ($from/ -> $to/)" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "layers: every #include in KivAPI/ points down"
exit "$status"
