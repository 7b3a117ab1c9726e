#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs what a fresh Debian machine of our kind lacks.
#   scripts/install-deps.sh          to build and test KivAPI
#   scripts/install-deps.sh --demo   to build kivctl and run kivctl demo only
# The demo needs the compiler, CMake, CLI11, nlohmann-json and OpenSSL's
# libcrypto for kivctl. The tests need besides: the MinGW-w64 cross compiler
# for KivAPI.dll, GoogleTest and Google Benchmark, Doxygen for the API
# reference, mscgen for the guide's diagrams, clang-format for the format
# check, and the tools the tests use (the Python binding's install recipe
# takes Debian's venv, setuptools and wheel; Chromium draws kivctl's report
# page for its screenshot test: about 120 MB, 10 s to install; the LAN lab's
# bridges take nftables for loss and partitions, vde_switch and wirefilter
# for delay, since the kernel has no netem, and ethtool to turn offloads off).
set -eu
demo_pkgs="cmake g++ make libcli11-dev nlohmann-json3-dev libssl-dev"
test_pkgs="libgtest-dev libgmock-dev libbenchmark-dev g++-mingw-w64-i686 iproute2 util-linux
      binutils clang llvm lld clang-14 libclang-rt-14-dev python3 python3-venv python3-setuptools
      python3-wheel chromium doxygen mscgen clang-format nftables vde-switch vde-wirefilter
      ethtool"
case "${1:-}" in
  --demo) pkgs=$demo_pkgs ;;
  "") pkgs="$demo_pkgs $test_pkgs" ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (run this script as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a second job) holds the lock for a
# while: wait for it rather than fail.
lock="-o DPkg::Lock::Timeout=900"
apt-get $lock update -q
apt-get $lock install -y -q --no-install-recommends $missing
