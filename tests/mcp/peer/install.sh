#!/usr/bin/env bash
# Installs the pinned MCP clients of the assistant-bridge tests and benchmarks (the SDK
# client and the Inspector CLI) with the scripts beside this script, and prints the folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../../support/install_npm_peer.sh" "$here" \
  "${HALVARAN_MCPPEER_CACHE:-/var/cache/halvaran/mcppeer}" 18 "the MCP test clients"
