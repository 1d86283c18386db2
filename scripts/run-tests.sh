#!/usr/bin/env bash
# Runs a build tree's tests: the acceptance groups and the rest side by side,
# as two ctest runs. Both mostly wait (on the service's 15-second polls, on
# the host), so the acceptance groups run more at once than there are cores;
# the other tests, some of which bound their own timings, run fewer.
#
#   scripts/run-tests.sh BUILD_DIR [ctest arguments for both runs]
#   ACCEPTANCE_JOBS (default 8), UNIT_JOBS (default 4)
set -euo pipefail
build=$1
shift
logs=$(mktemp -d)
ctest --test-dir "$build" --output-on-failure -L acceptance -j "${ACCEPTANCE_JOBS:-8}" --timeout 900 "$@" \
  >"$logs/acceptance.log" 2>&1 &
acceptance=$!
unit_rc=0
ctest --test-dir "$build" --output-on-failure -LE acceptance -j "${UNIT_JOBS:-4}" --timeout 900 "$@" \
  >"$logs/unit.log" 2>&1 || unit_rc=$?
acceptance_rc=0
wait "$acceptance" || acceptance_rc=$?
echo "== the tests other than the acceptance groups"
cat "$logs/unit.log"
echo "== the acceptance groups"
cat "$logs/acceptance.log"
rm -rf "$logs"
[ "$unit_rc" -eq 0 ] && [ "$acceptance_rc" -eq 0 ]
