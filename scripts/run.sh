#!/usr/bin/env bash
# Installs what is needed, builds vantu and the example client, and starts a development server
# (memory store, TCP on 127.0.0.1:9900) in the foreground. Extra arguments go to `vantu start`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vantu vantu-kv
cd "$root"
exec "$root/build/release/server/vantu" start --config examples/dev.yaml --log-file none \
  --metrics-history-path none "$@"
