#!/usr/bin/env bash
# Packages the built plugin as the Terraform registry and filesystem mirrors
# expect it, in dist/ (or --out DIR):
#   terraform-provider-orv_<version>_linux_amd64.zip   (and _linux_arm64.zip)
#     each holding one file, terraform-provider-orv_v<version>
#   terraform-provider-orv_<version>_manifest.json     (protocol versions 5.0 and 6.0)
#   terraform-provider-orv_<version>_SHA256SUMS        (the zips and the manifest)
#   terraform-provider-orv_<version>_SHA256SUMS.sig    (with --gpg-key: a detached binary signature)
#
#   scripts/release.sh [--build DIR] [--arm64-build DIR] [--out DIR] [--gpg-key KEY]
#
# The binaries are the stripped static executables that the builds leave in
# <build>/release/ (scripts/build.sh for amd64, scripts/cross-build-arm64.sh
# for arm64). A platform without one is left out, with a note; a binary that
# is not static is refused, and so is a version that CHANGELOG.md does not
# describe. Zips are reproducible: their entries carry the time of
# SOURCE_DATE_EPOCH (default: the last commit's), mode 0755.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

AMD64_BUILD=$ROOT/build
ARM64_BUILD=$ROOT/build-arm64
OUT=$ROOT/dist
GPG_KEY=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) AMD64_BUILD=$2; shift 2 ;;
    --arm64-build) ARM64_BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --gpg-key) GPG_KEY=$2; shift 2 ;;
    *) echo "usage: scripts/release.sh [--build DIR] [--arm64-build DIR] [--out DIR] [--gpg-key KEY]" >&2; exit 2 ;;
  esac
done

VERSION=$(sed -n 's/^project(terraform_provider_orv VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { echo "release: no version in CMakeLists.txt's project()" >&2; exit 1; }
# Users read what changed before they upgrade: a version goes out only with its section.
grep -qx "## $VERSION" CHANGELOG.md 2>/dev/null || { echo "release: CHANGELOG.md has no \"## $VERSION\" section" >&2; exit 1; }
NAME=terraform-provider-orv
BINARY=${NAME}_v${VERSION}
EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}

mkdir -p "$OUT"
rm -f "$OUT/${NAME}_${VERSION}_"*

made=()
for pair in "linux_amd64=$AMD64_BUILD" "linux_arm64=$ARM64_BUILD"; do
  platform=${pair%%=*}
  binary=${pair#*=}/release/$BINARY
  if [ ! -f "$binary" ]; then
    echo "release: $platform left out: no $binary" >&2
    continue
  fi
  # Read in full first: under pipefail, grep -q quitting early would fail readelf
  # with SIGPIPE, and the pipeline with it.
  headers=$(readelf -l -d "$binary")
  if grep -q -e 'INTERP' -e '(NEEDED)' <<<"$headers"; then
    echo "release: $binary is not a static executable" >&2
    exit 1
  fi
  zip=${NAME}_${VERSION}_${platform}.zip
  python3 - "$binary" "$BINARY" "$OUT/$zip" "$EPOCH" <<'PY'
import sys, time, zipfile
source, entry, target, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
info = zipfile.ZipInfo(entry, date_time=time.gmtime(max(epoch, 315532800))[:6])
info.external_attr = (0o100755 << 16)
info.create_system = 3  # unix, so that the mode is honoured
info.compress_type = zipfile.ZIP_DEFLATED
with open(source, "rb") as f, zipfile.ZipFile(target, "w") as z:
    z.writestr(info, f.read(), compresslevel=9)
PY
  made+=("$zip")
done
[ ${#made[@]} -gt 0 ] || { echo "release: nothing to package; run scripts/build.sh first" >&2; exit 1; }

MANIFEST=${NAME}_${VERSION}_manifest.json
printf '{\n  "version": 1,\n  "metadata": {\n    "protocol_versions": ["5.0", "6.0"]\n  }\n}\n' >"$OUT/$MANIFEST"

SUMS=${NAME}_${VERSION}_SHA256SUMS
(cd "$OUT" && sha256sum "${made[@]}" "$MANIFEST" | LC_ALL=C sort -k2 >"$SUMS")

if [ -n "$GPG_KEY" ]; then
  gpg --batch --yes --local-user "$GPG_KEY" --output "$OUT/$SUMS.sig" --detach-sign "$OUT/$SUMS"
fi

echo "release $VERSION in $OUT:"
(cd "$OUT" && ls -1 "${NAME}_${VERSION}_"*)
