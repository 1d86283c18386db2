#!/usr/bin/env bash
# Builds the fuzz targets (and the plugin) with clang and runs each for the
# given seconds, as many at once as there are build jobs (each on a core of
# its own).
#
#   scripts/fuzz.sh [--build-only] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
SECONDS_EACH=${1:-60}
JOBS=${JOBS:-2}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DORV_FUZZ=ON -DORV_STATIC_PLUGIN=OFF >/dev/null
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
# The plugin is built too: it has to keep compiling with clang as well as gcc.
cmake --build build-fuzz --target $targets terraform-provider-orv -j "$JOBS"
[ -z "$build_only" ] || exit 0

out=$(mktemp -d)
fuzz_one() {
  local t=$1 corpus seeds=fuzz/corpus/${1%_fuzz}
  local rc=0
  corpus=$(mktemp -d)
  build-fuzz/fuzz/$t -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 "$corpus" \
    ${seeds:+$seeds} >"$out/$t.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  return $rc
}
failed=()
set -- $targets
while [ $# -gt 0 ]; do
  batch=()
  pids=()
  while [ $# -gt 0 ] && [ ${#batch[@]} -lt "$JOBS" ]; do
    echo "fuzzing $1 for ${SECONDS_EACH}s"
    fuzz_one "$1" &
    pids+=($!)
    batch+=("$1")
    shift
  done
  for i in "${!batch[@]}"; do
    if wait "${pids[$i]}"; then
      tail -n 3 "$out/${batch[$i]}.log"
    else
      tail -n 60 "$out/${batch[$i]}.log"
      failed+=("${batch[$i]}")
    fi
  done
done
rm -rf "$out"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found a fault in: ${failed[*]}" >&2
  exit 1
fi
