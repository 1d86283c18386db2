#!/usr/bin/env bash
# Cross-builds the plugin for linux_arm64 into build-arm64/ (or $BUILD_DIR),
# with the stripped copy that scripts/release.sh packages in <build>/release/,
# then runs both under qemu to check that they start. Extra arguments go to
# CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-arm64}

scripts/install-cross-deps.sh
# Only the executables: the tests would run under qemu, slowly.
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF "$@" >/dev/null

targets=(terraform-provider-orv)
# grep reads the whole list: with -q it would stop early and pipefail would see ninja's SIGPIPE.
if ninja -C "$BUILD_DIR" -t targets all | grep '^release-plugin:' >/dev/null; then targets+=(release-plugin); fi
# The static link warns about glibc's name lookups every time; the log keeps
# that noise, and its end is shown when the build fails.
log="$BUILD_DIR/cross-build.log"
if ! nice -n 19 ninja -C "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "arm64 build failed; full log in $log" >&2
  exit 1
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
want="terraform-provider-orv $version"
check() {
  local binary=$1 got linkage=static
  got=$(qemu-aarch64-static "$binary" --version) || {
    echo "$binary --version failed under qemu-aarch64-static" >&2
    return 1
  }
  if [ "$got" != "$want" ]; then
    echo "$binary --version printed '$got' under qemu, not '$want'" >&2
    return 1
  fi
  if readelf -l "$binary" | grep -q INTERP; then linkage=dynamic; fi
  echo "$binary: $got (linux_arm64, $linkage; ran under qemu-aarch64-static)"
}
check "$BUILD_DIR/terraform-provider-orv"
if [[ " ${targets[*]} " == *" release-plugin "* ]]; then
  check "$BUILD_DIR/release/terraform-provider-orv_v$version"
fi
