#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the Node.js packages of the two
# embedded web sites (assets/package-lock.json). Idempotent, non-interactive, quick when current.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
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
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The sites' build and test toolchain, exactly as locked. Skipped when node_modules was installed
# from this very lock file.
web="$here/../assets"
stamp="$web/node_modules/.vantu-lock.sha256"
want=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is missing next to $(command -v node); install it with that Node.js" >&2; exit 1; }
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
