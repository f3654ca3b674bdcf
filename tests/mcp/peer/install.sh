#!/usr/bin/env bash
# Installs the pinned MCP clients of the assistant-bridge tests and benchmarks (the SDK
# client and the Inspector CLI, package.json and package-lock.json beside this script) into
# a cache folder outside the tree, once per lock file, and prints that folder. Needs node 18
# or later and the npm registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${HALVARAN_MCPPEER_CACHE:-/var/cache/halvaran/mcppeer}"
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 18 ]; then
  echo "the MCP test clients need node 18 or later, found $(node --version)" >&2
  exit 1
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
# Scripts are copied on every call so that an edited script runs without a new install. A
# test running in parallel may be starting node on one of them: each is replaced by a rename,
# never rewritten in place, and only when it changed.
for f in "$here"/*.mjs; do
  [ -e "$f" ] || continue
  target="$cache/$(basename "$f")"
  if ! cmp -s "$f" "$target"; then
    cp "$f" "$target.new.$$"
    mv -f "$target.new.$$" "$target"
  fi
done
echo "$cache"
