#!/usr/bin/env bash
# The main job: builds everything, starts the local orv service on loopback
# with a fresh database, and runs the example configuration's whole life
# through the real plugin: create, change the node count, read, destroy.
# It uses terraform or tofu when one is on the PATH (and then checks that a plan
# after each apply is empty), the project's test host otherwise. When it fails,
# the local service's log is kept in build/main-job-service.log.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=$ROOT/${BUILD_DIR:-build}

WORK=$(mktemp -d)
SERVICE_PID=
# On failure the service's log (methods, paths, statuses; no header values or bodies) is kept here.
KEPT_SERVICE_LOG=$BUILD_DIR/main-job-service.log
cleanup() {
  local status=$?
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] && [ -f "$WORK/service.log" ]; then
    cp "$WORK/service.log" "$KEPT_SERVICE_LOG"
    echo "== the main job failed; the local service's log is kept in $KEPT_SERVICE_LOG; its last lines:" >&2
    tail -n 40 "$KEPT_SERVICE_LOG" >&2
  fi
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
  # After an apply the configuration has converged: a new plan must propose nothing.
  expect_empty_plan() {
    local status=0
    "$HOST" plan -detailed-exitcode -input=false "$@" || status=$?
    if [ "$status" -ne 0 ]; then
      echo "the plan after apply is not empty (exit status $status): the apply did not converge" >&2
      exit 1
    fi
  }
  "$HOST" apply -auto-approve -input=false
  expect_empty_plan
  "$HOST" apply -auto-approve -input=false -var node_count=2
  expect_empty_plan -var node_count=2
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
