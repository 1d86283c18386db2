#!/usr/bin/env bash
# Installs the Debian packages that building (and, without --build-only,
# testing and fuzzing) need. Quiet: apt's output goes to a log that is shown
# only when it fails.
#
#   scripts/install-deps.sh [--build-only]
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
# What the plugin, the local service and the test host are built from.
PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev libcurl4-openssl-dev libmsgpack-cxx-dev nlohmann-json3-dev libsqlite3-dev
  libcpp-httplib-dev libcli11-dev
  libnghttp2-dev librtmp-dev libssh2-1-dev libpsl-dev libldap-dev libzstd-dev
  libunistring-dev libsasl2-dev libkrb5-dev libbrotli-dev libidn2-dev zlib1g-dev
  libc-ares-dev libre2-dev libabsl-dev
)
if [ "${1:-}" != "--build-only" ]; then
  # Tests, benchmarks, fuzzing (clang) and the release tests (gpg).
  PACKAGES+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev gnupg)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${#missing[@]} Debian packages"
  log=$(mktemp)
  if ! { $SUDO apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
       >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "installing Debian packages failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
