#!/usr/bin/env bash
# Installs what building and running need (the [run] packages of scripts/packages.txt; the tests'
# tools are left to scripts/test.sh), builds what the README's commands use (the program, the example client,
# the preload library and the NIXL plugin: scripts/build-deliverables.sh, which builds them without
# starting anything), and starts a development server (memory store, TCP on 127.0.0.1:9900) in the
# foreground. Extra arguments go to `vantu start`.
# Where it ran before, it finds the packages installed and the build current (nothing is built),
# and the server is up within seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
"$root/scripts/install-deps.sh" run
"$root/scripts/build-deliverables.sh" "$build"
cd "$root"
exec "$build/server/vantu" start --config examples/dev.yaml --log-file none \
  --metrics-history-path none "$@"
