#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DORV_FUZZ=ON -DORV_STATIC_PLUGIN=OFF >/dev/null
targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz --target $targets -j "${JOBS:-2}"
for t in $targets; do
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/${t%_fuzz}
  echo "fuzzing $t for ${SECONDS_EACH}s"
  build-fuzz/fuzz/$t -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 "$corpus" ${seeds:+$seeds} 2>&1 | tail -n 3
  rm -rf "$corpus"
done
