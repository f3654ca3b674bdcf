#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Halvaran needs.
# Safe to run again: apt-get skips what is already there.
#
# `install-deps.sh build` installs only what configuring and building need (and unpacks the
# sources compiled with the project); `install-deps.sh peers` only the programs the tests
# and benchmarks run, the two pinned npm peers (the MCP clients and the S3 server) among
# them, into their cache folders under /var/cache/halvaran. Without an argument, both.
# scripts/test.sh installs the peers while the build runs: no test installs anything itself.
set -euo pipefail
what="${1:-all}"
case "$what" in build | peers | all) ;; *) echo "usage: $0 [build|peers]" >&2; exit 2 ;; esac

build_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev lld
  # libraries of the core
  libboost1.81-dev libssl-dev zlib1g-dev libargon2-dev libsodium-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libserialport-dev
  # unpacks lwIP's and libssh's source packages (below) and patches libssh's
  dpkg-dev patch
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks (Python runs at configure: the shell's asset generator, the layer check)
  libgtest-dev libgmock-dev libbenchmark-dev python3
)
peer_packages=(
  openssh-server openssh-client openssh-sftp-server socat iputils-ping iproute2 procps
  dropbear-bin
  # a second shell and tool set for the statistics script
  busybox
  passwd libpam-modules libpam-runtime
  wireguard-go wireguard-tools
  xvfb xauth dbus-x11
  freerdp2-x11
  minisign
  python3-socks python3-bcrypt
  # an independent AWS Signature Version 4 signer for the S3 back-end's tests
  python3-botocore
  # independent checks of the vault format
  argon2 python3-cryptography
  # independent checks of the WireGuard primitives and handshake
  python3-nacl
  # WebDAV servers of the sync tests and curl, the sync benchmark's reference
  apache2 apache2-utils rclone curl
)
packages=()
if [ "$what" != peers ]; then packages+=("${build_packages[@]}"); fi
if [ "$what" != build ]; then packages+=("${peer_packages[@]}"); fi

# The MCP and S3 peers run on Node.js. Debian's nodejs and npm come in only when no usable
# node is there: they conflict with node builds that bring their own npm, and apt would
# remove those.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$what" != build ] && { [ "$node_major" -lt 18 ] || ! command -v npm >/dev/null 2>&1; }; then
  packages+=(nodejs npm)
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  # --no-install-recommends keeps wireguard-tools from pulling a kernel image and
  # keeps the 1.74 boost metapackages (which conflict with 1.81) out.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# lwIP and libssh are compiled from Debian's source packages (lwIP with our own options,
# src/wg/lwip; libssh with a larger socket read, third_party/libssh), so their sources are
# unpacked once into caches outside the tree, where CMake looks for them.
src_list=/etc/apt/sources.list.d/debian-src.sources
sources_updated=0
unpack_source() {  # PACKAGE CACHE MARKER
  local package="$1" cache="$2" marker="$3"
  if ls -d "$cache"/"$package"-*/"$marker" >/dev/null 2>&1; then return; fi
  if [ ! -f "$src_list" ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  fi
  if [ "$sources_updated" = 0 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    sources_updated=1
  fi
  $SUDO mkdir -p "$cache"
  # A security update's source can be missing from the mirror while its binaries are
  # there; the release's source is then the one to take (same upstream version).
  (cd "$cache" && { $SUDO apt-get source -qq "$package" || $SUDO apt-get source -qq "$package/bookworm"; })
}
if [ "$what" != peers ]; then
  unpack_source lwip /var/cache/halvaran/lwip src/core
  unpack_source libssh /var/cache/halvaran/libssh src/socket.c
fi

# The npm peers: `npm ci` of their lock files into cache folders outside the tree, once per
# lock file. Each script says in one sentence what is missing (node, npm, the registry).
if [ "$what" != build ]; then
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  bash "$here/../tests/mcp/peer/install.sh" install >/dev/null
  bash "$here/../tests/sync/s3peer/install.sh" install >/dev/null
fi
