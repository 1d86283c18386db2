#!/usr/bin/env bash
# The main job: builds everything, starts the local orv service on loopback
# with a fresh database, and runs the example configuration's whole life
# through the real plugin: create, change the node count, read, destroy.
# It uses terraform or tofu when one is on the PATH, the project's test host
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=$ROOT/${BUILD_DIR:-build}

WORK=$(mktemp -d)
SERVICE_PID=
cleanup() {
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Local credentials, made fresh for this run.
export ORV_TOKEN=${ORV_TOKEN:-local-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}
export ORV_CLIENT_ID=${ORV_CLIENT_ID:-local-client}

echo "== starting the local orv service"
"$BUILD_DIR/tools/orv_local/orv-local" --listen 127.0.0.1:0 --db "$WORK/orv.db" --phase-seconds 1 \
  >"$WORK/service.out" 2>"$WORK/service.log" &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$WORK/service.out" 2>/dev/null && break
  sleep 0.1
done
export ORV_URL=$(sed -n 's/^listening on //p' "$WORK/service.out" | head -n 1)
[ -n "$ORV_URL" ] || { echo "the local service did not start" >&2; cat "$WORK/service.log" >&2; exit 1; }
echo "service at $ORV_URL"

cp examples/lifecycle/main.tf "$WORK/"
cd "$WORK"

HOST=
for candidate in terraform tofu; do
  if command -v "$candidate" >/dev/null 2>&1; then HOST=$candidate; break; fi
done

if [ -n "$HOST" ]; then
  echo "== running the lifecycle with $HOST"
  cat >"$WORK/cli.tfrc" <<CONFIG
provider_installation {
  dev_overrides {
    "orv/orv" = "$BUILD_DIR"
  }
  direct {}
}
CONFIG
  export TF_CLI_CONFIG_FILE=$WORK/cli.tfrc TF_IN_AUTOMATION=1
  "$HOST" apply -auto-approve -input=false
  "$HOST" apply -auto-approve -input=false -var node_count=2
  "$HOST" state list
  "$HOST" output
  "$HOST" destroy -auto-approve -input=false -var node_count=2
else
  echo "== running the lifecycle with the project's test host"
  # The plugin's own log goes to a file, as the host keeps it unless TF_LOG asks for it.
  TESTHOST=("$BUILD_DIR/tools/testhost/orv-testhost" --plugin "$BUILD_DIR/terraform-provider-orv" --plugin-log "$WORK/plugin.log")
  "${TESTHOST[@]}" apply main.tf
  "${TESTHOST[@]}" apply main.tf --var node_count=2
  "${TESTHOST[@]}" show
  "${TESTHOST[@]}" destroy main.tf
  "${TESTHOST[@]}" show
fi
echo "== lifecycle finished"
