#!/usr/bin/env bash
# Installs what is needed, builds vantu and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vantu
exec "$root/build/release/server/vantu" --help
