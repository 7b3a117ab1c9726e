#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when a C or C++ file of the repository is not as clang-format writes
# it with the repository's .clang-format. The repository vendors no code of
# others (CLI11, nlohmann/json and GoogleTest come from Debian's packages),
# so every tracked C and C++ file is checked.
set -eu
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 "$clang_format" --dry-run -Werror
