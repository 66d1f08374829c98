#!/usr/bin/env bash
# install-deps.sh [run|all]: installs the Debian packages of scripts/packages.txt, then the Node.js
# packages of the two embedded web sites (assets/package-lock.json). `run` takes the [run] section
# alone: what building the deliverables and running the README's commands need (scripts/run.sh);
# `all` (the default) adds the [test] section: the tests, the benchmarks and the fuzz build
# (scripts/test.sh). Idempotent, non-interactive, quick when current. Each step that takes a while
# says what it does before it starts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scope=${1:-all}
case "$scope" in
  run) sections=run; what="build and run" ;;
  all) sections="run test"; what="build, run and tests" ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac
# Names of the chosen sections; a name before the first section header belongs to [run].
mapfile -t pkgs < <(awk -v want=" $sections " '
  /^[[:space:]]*(#|$)/ { next }
  /^\[[a-z]+\][[:space:]]*$/ { section = substr($1, 2, length($1) - 2); next }
  { if (section == "") section = "run"; if (index(want, " " section " ")) print $1 }' "$here/packages.txt")
# One query for all of them: one dpkg-query per package takes seconds on a loaded machine.
declare -A installed=()
while read -r name; do
  [ -n "$name" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null | awk '$3 == "ok" && $4 == "installed" {print $1}' || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js builds the console and the documentation site. A Node.js already on the machine is used
# as it is: Debian's npm package depends on Debian's nodejs 18 and would replace a newer one.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "Updating the Debian package lists (apt-get update) ..."
  $SUDO apt-get update -qq
  echo "Installing ${#missing[@]} Debian packages ($what) and what they depend on: ${missing[*]}"
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The sites' build and test toolchain, exactly as locked. Skipped when node_modules was installed
# from this very lock file.
web="$here/../assets"
stamp="$web/node_modules/.vantu-lock.sha256"
want=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is missing next to $(command -v node); install it with that Node.js" >&2; exit 1; }
  echo "Installing the web console's and documentation site's build toolchain (npm ci in assets/: the Node.js packages of package-lock.json) ..."
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
