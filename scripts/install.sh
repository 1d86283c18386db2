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
# checked against the release's SHA256SUMS first. --plugins-dir: default
# ~/.terraform.d/plugins.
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

for registry in registry.terraform.io registry.opentofu.org; do
  target=$PLUGINS/$registry/orv/orv/$VERSION/$PLATFORM
  rm -rf "$target"
  mkdir -p "$target"
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$DIST/$ZIP" "$target"
  chmod 0755 "$target/terraform-provider-orv_v$VERSION"
done
echo "installed orv/orv $VERSION ($PLATFORM) in $PLUGINS"
