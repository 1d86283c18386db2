#!/usr/bin/env bash
# Installs the released plugin where terraform and tofu find it without a
# registry: the unpacked layout of their implied local mirror,
#   <plugins dir>/<registry host>/orv/orv/<version>/<os>_<arch>/terraform-provider-orv_v<version>
# for registry.terraform.io and registry.opentofu.org. `terraform init` then
# installs orv/orv from there.
#
#   scripts/install.sh [--dist DIR] [--plugins-dir DIR]
#
# --dist: where scripts/release.sh wrote the zips (default dist/); the zip is
# checked against the release's SHA256SUMS first, and must hold the one
# executable and nothing else (no other entry, so no path that leads out of
# the plugins directory). --plugins-dir: default ~/.terraform.d/plugins.
set -euo pipefail
cd "$(dirname "$0")/.."

DIST=$PWD/dist
PLUGINS=${HOME:?}/.terraform.d/plugins
while [ $# -gt 0 ]; do
  case "$1" in
    --dist) DIST=$2; shift 2 ;;
    --plugins-dir) PLUGINS=$2; shift 2 ;;
    *) echo "usage: scripts/install.sh [--dist DIR] [--plugins-dir DIR]" >&2; exit 2 ;;
  esac
done

VERSION=$(sed -n 's/^project(terraform_provider_orv VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
case "$(uname -m)" in
  x86_64) PLATFORM=linux_amd64 ;;
  aarch64 | arm64) PLATFORM=linux_arm64 ;;
  *) echo "install: no release for $(uname -m)" >&2; exit 1 ;;
esac
ZIP=terraform-provider-orv_${VERSION}_${PLATFORM}.zip
SUMS=terraform-provider-orv_${VERSION}_SHA256SUMS
[ -f "$DIST/$ZIP" ] || { echo "install: no $DIST/$ZIP; run scripts/release.sh first" >&2; exit 1; }
(cd "$DIST" && grep " $ZIP\$" "$SUMS" | sha256sum --check --quiet -) ||
  { echo "install: $ZIP does not match $SUMS" >&2; exit 1; }

BINARY=terraform-provider-orv_v$VERSION
python3 - "$DIST/$ZIP" "$BINARY" <<'PY' || { echo "install: $ZIP is not a release zip" >&2; exit 1; }
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
if names != [sys.argv[2]]:
    sys.exit(f"install: the zip must hold only {sys.argv[2]}; it holds {names}")
PY

for registry in registry.terraform.io registry.opentofu.org; do
  target=$PLUGINS/$registry/orv/orv/$VERSION/$PLATFORM
  rm -rf "$target"
  mkdir -p "$target"
  # The one entry, checked above, written by its known name.
  python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
    "$DIST/$ZIP" "$BINARY" >"$target/$BINARY"
  chmod 0755 "$target/$BINARY"
done
echo "installed orv/orv $VERSION ($PLATFORM) in $PLUGINS"
