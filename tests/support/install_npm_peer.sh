#!/usr/bin/env bash
# A pinned npm peer of the tests, kept in a cache folder outside the tree.
#   install_npm_peer.sh install SOURCE CACHE MIN_NODE WHAT
#     `npm ci` of SOURCE's package.json and package-lock.json into CACHE, once per lock file
#     (scripts/install-deps.sh peers runs this before the suite; it needs the npm registry);
#   install_npm_peer.sh locate SOURCE CACHE MIN_NODE WHAT
#     what tests and benchmarks run: checks that CACHE holds the install of SOURCE's lock file,
#     downloads nothing, and fails at once with a sentence naming the command to run.
# Both then copy SOURCE's scripts (*.js, *.mjs) beside node_modules, so that they resolve the
# packages, and print CACHE. WHAT names the peer in an error.
set -euo pipefail
mode="$1" here="$2" cache="$3" min_node="$4" what="$5"
case "$mode" in install | locate) ;; *) echo "usage: $0 install|locate SOURCE CACHE MIN_NODE WHAT" >&2; exit 2 ;; esac

if ! command -v node >/dev/null 2>&1; then
  echo "$what: node $min_node or later is needed, and no node program runs here (install Debian's nodejs and npm)." >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt "$min_node" ]; then
  echo "$what: node $min_node or later is needed, and this one is $(node --version)." >&2
  exit 1
fi

installed() { cmp -s "$here/package-lock.json" "$cache/package-lock.json" && [ -d "$cache/node_modules" ]; }
if [ "$mode" = locate ] && ! installed; then
  echo "$what: not installed in $cache for this lock file; run 'bash scripts/install-deps.sh peers' first." >&2
  exit 1
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ "$mode" = install ] && ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "$what: npm is needed, and none runs here (install Debian's npm)." >&2
    exit 1
  fi
  rm -f "$cache/package-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  log="$(mktemp)"
  if ! (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log" "$cache/package-lock.json"
    echo "$what: npm could not install the pinned packages (is the npm registry reachable?)." >&2
    exit 1
  fi
  rm -f "$log"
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
