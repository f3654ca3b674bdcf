#!/usr/bin/env bash
# Installs a pinned npm peer of the tests into a cache folder outside the tree and prints
# that folder: `npm ci` of SOURCE's package.json and package-lock.json, once per lock file,
# then SOURCE's scripts (*.js, *.mjs) beside node_modules, so that they resolve the packages.
# Needs node MIN_NODE or later and the npm registry.
#   install_npm_peer.sh SOURCE CACHE MIN_NODE WHAT   (WHAT names the peer in the error)
set -euo pipefail
here="$1" cache="$2" min_node="$3" what="$4"
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt "$min_node" ]; then
  echo "$what need node $min_node or later, found $(node --version)" >&2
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
for f in "$here"/*.js "$here"/*.mjs; do
  [ -e "$f" ] || continue
  target="$cache/$(basename "$f")"
  if ! cmp -s "$f" "$target"; then
    cp "$f" "$target.new.$$"
    mv -f "$target.new.$$" "$target"
  fi
done
echo "$cache"
