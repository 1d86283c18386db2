#!/usr/bin/env bash
# Installs what the linux_arm64 cross-build of the plugin needs
# (scripts/cross-build-arm64.sh): the cross compiler, the arm64 development
# packages through Debian's multiarch, and qemu to run the result here.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# Build machine's own: the cross compiler, qemu, and the code generators
# (protoc, grpc_cpp_plugin), which run during the build. libsasl2-dev has no
# Multi-Arch field, so its arm64 build would replace this one; the plugin
# leaves SASL out and needs only its headers, which are the same for both.
HOST_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user-static cmake ninja-build pkgconf
  protobuf-compiler protobuf-compiler-grpc nlohmann-json3-dev libsasl2-dev
)
# Linked into the arm64 plugin, or named by libcurl's link line. pkgconf
# brings aarch64-linux-gnu-pkg-config. GTest and cpp-httplib only let the
# whole project configure; the cross build makes none of their users.
ARM64_PACKAGES=(
  pkgconf
  libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libre2-dev libc-ares-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev libidn2-dev libunistring-dev
  libpsl-dev libssh2-1-dev zlib1g-dev libbrotli-dev libzstd-dev
  libkrb5-dev libldap-dev librtmp-dev
  libsqlite3-dev libmsgpack-cxx-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi

wanted=("${HOST_PACKAGES[@]}")
for p in "${ARM64_PACKAGES[@]}"; do wanted+=("$p:arm64"); done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  # An arm64 library must be the same version as its amd64 twin, so apt may
  # bring amd64 ones (libc6, libssl3, ...) up to the archive's version too.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
