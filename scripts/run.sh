#!/usr/bin/env bash
# Installs what is needed, builds vantu and the example client, and starts a development server
# (memory store, TCP on 127.0.0.1:9900) in the foreground. Extra arguments go to `vantu start`.
# Where it ran before, it finds the packages installed and the build current, and the server is up
# within seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
"$root/scripts/install-deps.sh"
# A configured tree regenerates itself when a CMake file changes: configuring it again would only
# cost time, and with other options than it was made with, a rebuild.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vantu vantu-kv
cd "$root"
exec "$build/server/vantu" start --config examples/dev.yaml --log-file none \
  --metrics-history-path none "$@"
