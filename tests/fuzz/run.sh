#!/usr/bin/env bash
# Runs every fuzz target of a MORVA_FUZZ build for the given seconds on its corpus
# (<build>/corpus/<target>, which grows with what the run finds). A target that crashes, leaks, runs
# out of memory or time on one input fails the run; the input is kept in <build>/crashes/<target>/.
# Each run first replays the whole corpus it has grown so far, which takes longer than the seconds
# asked for once it is large; remove <build>/corpus to start again from the seeds.
# Usage: run.sh <build directory> <seconds per target>
set -uo pipefail
build=$1
seconds=$2
dict=$(cd "$(dirname "$0")" && pwd)/graph.dict
failed=()
for spec in package:65536 record:2048 bitmap:65536 jpeg:65536 cache_transfer:4096 graph:16384 font:1048576; do
  t=${spec%%:*}
  len=${spec#*:}
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  extra=()
  [ "$t" = graph ] && extra=(-dict="$dict")
  echo "== $t: ${seconds}s"
  if ! "$build/${t}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2560 -timeout=30 -max_len="$len" \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" "${extra[@]}" "$build/corpus/$t" \
      > "$build/crashes/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build/crashes/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/crashes/$t.log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}; inputs in $build/crashes/"
  exit 1
fi
echo "fuzz: no failures"
