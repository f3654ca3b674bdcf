#!/usr/bin/env bash
# Installs the pinned S3 server of the sync tests (package.json and package-lock.json beside
# this script) into a cache folder outside the tree, once per lock file, and prints that
# folder. Needs node 20 or later and the npm registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${HALVARAN_S3PEER_CACHE:-/var/cache/halvaran/s3peer}"
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "the S3 test server needs node 20 or later, found $(node --version)" >&2
  exit 1
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/server.js" "$cache/"
  (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
cp "$here/server.js" "$cache/server.js"
echo "$cache"
