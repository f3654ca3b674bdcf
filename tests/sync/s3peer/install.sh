#!/usr/bin/env bash
# Installs the pinned S3 server of the sync tests with its start script (server.js) and
# prints the folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../../support/install_npm_peer.sh" "$here" \
  "${HALVARAN_S3PEER_CACHE:-/var/cache/halvaran/s3peer}" 20 "the S3 test server"
