#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The test command: installs what is missing, builds KivAPI.dll and the Linux
# library with its tools, and runs every test. Each test process runs in a
# private network namespace (tests/netns-run.sh).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/install-deps.sh

# No #include in the library points up its layer order (README, Layout).
scripts/check-layers.sh
# Every C and C++ file as clang-format writes it.
scripts/check-format.sh
# Every source file names its licence (scripts/spdx.sh adds the line).
scripts/spdx.sh --check

cmake --preset mingw
cmake --build --preset mingw -j "$jobs"

cmake --preset linux -DKIVAPI_DLL="$PWD/build/mingw/KivAPI/KivAPI.dll"
cmake --build --preset linux -j "$jobs"

# The host guide's sequence diagrams are what their sources draw.
scripts/draw-diagrams.sh --check

# KivAPI.dll and Windows hosts under Wine, each part in a private namespace
# with its own wineserver, against the Linux kivsim; then kivsim.exe under
# Wine against the Windows hosts and the Linux library.
tests/wine/run-wine-tests.sh build/mingw build/linux

# The LAN lab: units in namespaces of their own on bridged networks, the
# library on a host with two adapters, loss, partitions and delay made in the
# network, all inside one private namespace with addresses in 198.18.0.0/15;
# kivctl.exe and kivsim.exe under Wine on it too.
tests/lan/run-lan-tests.sh build/linux --mingw build/mingw

# Packages (with lintian), man pages, an installed consumer, the Windows zip,
# the Python binding and the Wireshark dissector.
tests/ecosystem/run.sh build/linux --mingw build/mingw

# The unit, end-to-end, integrity and stress tests again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, then a minute of
# fuzzing the receive path; any report fails the run.
scripts/sanitizers.sh
tests/fuzz/run.sh 60

# Most tests wait on timers and sockets, not the CPU: run more than one per core.
# Every case must pass the first time: one that fails by chance is a fault.
ctest --preset linux -j "$((jobs * 2 > 8 ? jobs * 2 : 8))"
