#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Halvaran needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev lld
  # libraries of the core
  libboost1.81-dev libssh-dev libssl-dev libargon2-dev libsodium-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libserialport-dev
  # unpacks lwIP's source package (below)
  dpkg-dev
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client openssh-sftp-server socat iputils-ping iproute2 procps
  dropbear-bin
  # a second shell and tool set for the statistics script
  busybox
  passwd libpam-modules libpam-runtime
  wireguard-go wireguard-tools
  xvfb xauth dbus-x11
  freerdp2-x11
  minisign
  python3 python3-socks python3-bcrypt
  # an independent AWS Signature Version 4 signer for the S3 back-end's tests
  python3-botocore
  # independent checks of the vault format
  argon2 python3-cryptography
  # independent checks of the WireGuard primitives and handshake
  python3-nacl
  # WebDAV servers of the sync tests and curl, the sync benchmark's reference
  apache2 apache2-utils rclone curl
)

# The MCP and S3 peers run on Node.js. Debian's nodejs and npm come in only when no usable
# node is there: they conflict with node builds that bring their own npm, and apt would
# remove those.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 18 ] || ! command -v npm >/dev/null 2>&1; then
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

# lwIP is compiled from Debian's source package with our own options (src/wg/lwip), so its
# source is unpacked once into a cache outside the tree, where CMake looks for it.
lwip_cache=/var/cache/halvaran/lwip
if ! ls -d "$lwip_cache"/lwip-*/src/core >/dev/null 2>&1; then
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if [ ! -f "$src_list" ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO mkdir -p "$lwip_cache"
  (cd "$lwip_cache" && $SUDO apt-get source -qq lwip)
fi
