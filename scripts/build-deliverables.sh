#!/usr/bin/env bash
# Builds what the README's commands use, and nothing more: the program `vantu`, the example client
# `vantu-kv`, the preload library `libvantu-preload.so` and the NIXL plugin `libvantu_nixl.so`, in
# a release tree: build/release, or the directory given as the only argument. scripts/run.sh calls
# it after installing the packages; run it on its own to build without starting a server (the
# packages must be installed already: scripts/install-deps.sh).
# A tree that does not exist yet is configured first (Release, no benchmarks); one that exists is
# built as it was configured, since configuring it again with other options would rebuild it.
# With nothing changed since the last build, it builds nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  echo "Configuring the release build tree ${build#"$root"/} (CMake: checks the compiler and finds the libraries) ..."
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vantu vantu-kv vantu-preload vantu_nixl
