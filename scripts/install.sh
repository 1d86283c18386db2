#!/usr/bin/env bash
# Installs the released plugin where terraform and tofu find it without a
# registry: the unpacked layout of their implied local mirror (Terraform 0.13
# and later, OpenTofu),
#   <plugins dir>/<registry host>/orv/orv/<version>/<os>_<arch>/terraform-provider-orv_v<version>
# for registry.terraform.io and registry.opentofu.org, and Terraform 0.12's
# third-party plugin folder,
#   <plugins dir>/<os>_<arch>/terraform-provider-orv_v<version>
# `terraform init` then installs orv/orv from there.
#
#   scripts/install.sh [--dist DIR] [--plugins-dir DIR]
#
# --dist: where scripts/release.sh wrote the zips (default: dist/ beside this
# folder). The zip must match its own line of the release's SHA256SUMS (the
# file name compared as text, "<hash>  <zip>" or "<hash> *<zip>"), and hold
# the one executable and nothing else (no other entry, so no path that leads
# out of the plugins directory). It is unpacked into a temporary folder first;
# only then does each installed executable replace the old one, by a rename,
# so a refused or failed install leaves the previous one as it was.
# --plugins-dir: default ~/.terraform.d/plugins. Relative folders are taken
# from the directory the script is run in.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/install.sh [--dist DIR] [--plugins-dir DIR]" >&2; exit 2; }
DIST=$ROOT/dist
PLUGINS=${HOME:?}/.terraform.d/plugins
while [ $# -gt 0 ]; do
  case "$1" in
    --dist) [ $# -ge 2 ] || usage; DIST=$2; shift 2 ;;
    --plugins-dir) [ $# -ge 2 ] || usage; PLUGINS=$2; shift 2 ;;
    *) usage ;;
  esac
done

VERSION=$(sed -n 's/^project(terraform_provider_orv VERSION \([0-9][0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "install: no version in CMakeLists.txt's project()" >&2; exit 1; }
case "$(uname -m)" in
  x86_64) PLATFORM=linux_amd64 ;;
  aarch64 | arm64) PLATFORM=linux_arm64 ;;
  *) echo "install: no release for $(uname -m)" >&2; exit 1 ;;
esac
ZIP=terraform-provider-orv_${VERSION}_${PLATFORM}.zip
SUMS=terraform-provider-orv_${VERSION}_SHA256SUMS
BINARY=terraform-provider-orv_v$VERSION
[ -f "$DIST/$ZIP" ] || { echo "install: no $DIST/$ZIP; run scripts/release.sh first" >&2; exit 1; }
[ -f "$DIST/$SUMS" ] || { echo "install: no $DIST/$SUMS" >&2; exit 1; }

# Whatever this run leaves half done goes at its end.
UNPACKED=$(mktemp -d)
staged=()
trap 'rm -rf "$UNPACKED" ${staged[@]+"${staged[@]}"}' EXIT

# The zip is read once: the bytes checked are the bytes unpacked.
python3 - "$DIST/$ZIP" "$DIST/$SUMS" "$BINARY" "$UNPACKED" <<'PY'
import hashlib, io, os, sys, zipfile
zip_path, sums_path, binary, folder = sys.argv[1:]
zip_name, sums_name = os.path.basename(zip_path), os.path.basename(sums_path)
with open(zip_path, "rb") as f:
    data = f.read()
with open(sums_path, "rb") as f:
    lines = f.read().decode("utf-8", "replace").splitlines()
digests = []
for line in lines:
    digest, _, rest = line.partition(" ")
    if rest[:1] in (" ", "*") and rest[1:] == zip_name:
        digests.append(digest.lower())
if len(digests) != 1:
    sys.exit(f"install: {sums_name} has no line for {zip_name}" if not digests else
             f"install: {sums_name} has more than one line for {zip_name}")
if hashlib.sha256(data).hexdigest() != digests[0]:
    sys.exit(f"install: {zip_name} does not match {sums_name}")
try:
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        if names != [binary]:
            sys.exit(f"install: the zip must hold only {binary}; it holds {names}")
        executable = z.read(binary)  # checks the entry's CRC
except Exception as error:
    sys.exit(f"install: {zip_name} is not a release zip: {error}")
with open(os.path.join(folder, binary), "xb") as f:
    f.write(executable)
PY

# Each copy is written in full beside its place, then renamed over the old one.
places=()
for registry in registry.terraform.io registry.opentofu.org; do
  places+=("$PLUGINS/$registry/orv/orv/$VERSION/$PLATFORM/$BINARY")
done
# Terraform 0.12 looks in one folder per platform, shared with other providers.
places+=("$PLUGINS/$PLATFORM/$BINARY")
for place in "${places[@]}"; do
  mkdir -p "$(dirname "$place")"
  copy=$(mktemp "$(dirname "$place")/.$BINARY.XXXXXX")
  staged+=("$copy")
  cp "$UNPACKED/$BINARY" "$copy"
  chmod 0755 "$copy"
done

# All places change or none does: the executables there before are kept as
# hard links until every rename is done, and a failed rename puts back each
# one already replaced (and takes away a new one where there was none).
kept=()
put_back() {
  local j
  for j in "${!kept[@]}"; do
    if [ -n "${kept[$j]}" ]; then
      mv -f -T "${kept[$j]}" "${places[$j]}" || echo "install: could not put back ${places[$j]}" >&2
    else
      rm -f "${places[$j]}"
    fi
  done
}
for i in "${!places[@]}"; do
  previous=""
  if [ -e "${places[$i]}" ] || [ -L "${places[$i]}" ]; then
    previous=$(mktemp -u "$(dirname "${places[$i]}")/.$BINARY.previous.XXXXXX")
    ln "${places[$i]}" "$previous" 2>/dev/null || cp -p "${places[$i]}" "$previous" 2>/dev/null || previous=""
  fi
  if ! mv -f -T "${staged[$i]}" "${places[$i]}"; then
    [ -z "$previous" ] || rm -f "$previous"
    put_back
    echo "install: ${places[$i]} could not be replaced; the previous install is kept" >&2
    exit 1
  fi
  kept+=("$previous")
done
for previous in "${kept[@]}"; do
  [ -z "$previous" ] || rm -f "$previous"
done
staged=()
# Each registry folder holds the one executable, as a fresh unpack would.
for place in "${places[@]:0:2}"; do
  find "$(dirname "$place")" -mindepth 1 -maxdepth 1 ! -name "$BINARY" -exec rm -rf {} +
done
echo "installed orv/orv $VERSION ($PLATFORM) in $PLUGINS"
