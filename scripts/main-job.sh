#!/usr/bin/env bash
# The main job: builds everything, then drives the real plugin through a
# lifecycle as the host would.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export ORV_TOKEN=${ORV_TOKEN:-local-token} ORV_CLIENT_ID=${ORV_CLIENT_ID:-local-client}
echo "== reading orv_data_source through the plugin"
"$BUILD_DIR/tools/testhost/orv-testhost" --plugin "$BUILD_DIR/terraform-provider-orv" \
  read-data orv_data_source '{"inputs":{"greeting":"hello"}}'
