#!/usr/bin/env bash
# Installs what Halvaran needs, builds it (Release) and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVARAN_BUILD_SHELL=ON
ninja -C build -j"${HALVARAN_JOBS:-$(nproc)}" halvaran
exec build/src/shell/halvaran "$@"
