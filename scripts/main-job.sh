#!/usr/bin/env bash
# The main job: builds the plugin and the local service (and the project's
# test host only when neither terraform nor tofu is on the PATH), packages the
# plugin as a release and installs it as a filesystem mirror, starts the local
# orv service on loopback with a fresh database, and runs the example
# configuration's whole life: create, change the node count, read, destroy.
# With terraform or tofu a plan after each apply must be empty. When it fails,
# the local service's log is kept in build-main/main-job-service.log.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=$ROOT/${MAIN_JOB_BUILD_DIR:-build-main}
STARTED=$(date +%s)
step() { printf '\n== %s (%ss)\n' "$*" "$(($(date +%s) - STARTED))"; }

HOST=
for candidate in terraform tofu; do
  if command -v "$candidate" >/dev/null 2>&1; then HOST=$candidate; break; fi
done
COLOR=()
[ -t 1 ] || COLOR=(-no-color)

step "installing the Debian packages the build needs"
scripts/install-deps.sh --build-only

step "building the plugin and the local service${HOST:+ (the lifecycle runs with $HOST)}"
TARGETS=(release-plugin orv-local)
[ -n "$HOST" ] || TARGETS+=(orv-testhost)
mkdir -p "$BUILD_DIR"
BUILD_LOG=$BUILD_DIR/build.log
echo "(the build's output goes to $BUILD_LOG)"
if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF &&
       cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${TARGETS[@]}"; } >"$BUILD_LOG" 2>&1; then
  tail -n 60 "$BUILD_LOG" >&2
  echo "the build failed; its whole output is in $BUILD_LOG" >&2
  exit 1
fi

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

step "starting the local orv service"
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

if [ -n "$HOST" ]; then
  step "installing the plugin as a release, in a filesystem mirror"
  if ! released=$("$ROOT/scripts/release.sh" --build "$BUILD_DIR" --arm64-build "$WORK/none" --out "$WORK/dist" 2>&1); then
    echo "$released" >&2
    exit 1
  fi
  "$ROOT/scripts/install.sh" --dist "$WORK/dist" --plugins-dir "$WORK/plugins"
  cat >"$WORK/cli.tfrc" <<CONFIG
disable_checkpoint = true
provider_installation {
  filesystem_mirror {
    path    = "$WORK/plugins"
    include = ["registry.terraform.io/orv/orv", "registry.opentofu.org/orv/orv"]
  }
}
CONFIG
  export TF_CLI_CONFIG_FILE=$WORK/cli.tfrc TF_IN_AUTOMATION=1 TF_INPUT=0
  # After an apply the configuration has converged: a new plan must propose nothing.
  expect_empty_plan() {
    local status=0
    "$HOST" plan -detailed-exitcode "${COLOR[@]}" "$@" || status=$?
    if [ "$status" -ne 0 ]; then
      echo "the plan after apply is not empty (exit status $status): the apply did not converge" >&2
      exit 1
    fi
  }
  step "$HOST init"
  "$HOST" init "${COLOR[@]}"
  step "creating the environment, licence and cluster"
  "$HOST" apply -auto-approve "${COLOR[@]}"
  expect_empty_plan
  step "changing the cluster's node count"
  "$HOST" apply -auto-approve "${COLOR[@]}" -var node_count=2
  expect_empty_plan -var node_count=2
  step "reading the state"
  "$HOST" state list
  "$HOST" output "${COLOR[@]}"
  step "destroying everything"
  "$HOST" destroy -auto-approve "${COLOR[@]}" -var node_count=2
else
  step "running the lifecycle with the project's test host (no terraform or tofu on the PATH)"
  # The plugin's own log goes to a file, as the host keeps it unless TF_LOG asks for it.
  TESTHOST=("$BUILD_DIR/tools/testhost/orv-testhost" --plugin "$BUILD_DIR/terraform-provider-orv" --plugin-log "$WORK/plugin.log")
  "${TESTHOST[@]}" apply main.tf
  "${TESTHOST[@]}" apply main.tf --var node_count=2
  "${TESTHOST[@]}" show
  "${TESTHOST[@]}" destroy main.tf
  "${TESTHOST[@]}" show
fi
step "lifecycle finished"
