#!/usr/bin/env bash
# Runs every benchmark program of a benchmark build and keeps the results in out/bench/.
set -euo pipefail
build=${1:-build/bench}
mkdir -p out/bench
status=0
for exe in "$build"/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "== $name"
  "$exe" --benchmark_min_time=0.2 --benchmark_out="out/bench/$name.json" --benchmark_out_format=json \
    || status=1
done
exit $status
