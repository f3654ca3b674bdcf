#!/usr/bin/env bash
# The pinned S3 server of the sync tests with its start script (server.js). `install.sh
# install` installs it (scripts/install-deps.sh peers does, before the suite); `install.sh`
# alone only locates the install, fails at once when it is missing, and prints the folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode=locate
[ "${1:-}" = install ] && mode=install
exec bash "$here/../../support/install_npm_peer.sh" "$mode" "$here" \
  "${HALVARAN_S3PEER_CACHE:-/var/cache/halvaran/s3peer}" 20 "The S3 test server"
