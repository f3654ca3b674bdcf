#!/usr/bin/env bash
# The pinned MCP clients of the assistant-bridge tests and benchmarks (the SDK client and the
# Inspector CLI) with the scripts beside this script. `install.sh install` installs them
# (scripts/install-deps.sh peers does, before the suite); `install.sh` alone only locates the
# install, fails at once when it is missing, and prints the folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode=locate
[ "${1:-}" = install ] && mode=install
exec bash "$here/../../support/install_npm_peer.sh" "$mode" "$here" \
  "${HALVARAN_MCPPEER_CACHE:-/var/cache/halvaran/mcppeer}" 18 "The MCP test clients"
