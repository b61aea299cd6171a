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
# The Python batch against one process, and the binding's share of a render (ratios in one run).
echo "== python_batch"
/usr/bin/python3 bench/python_batch/batch_bench.py "$build" --out out/bench/python_batch.json || status=1
exit $status
