#!/usr/bin/env bash
# The shared library exports exactly the 30 interface functions.
set -euo pipefail
lib=$1
expected=$(grep -o 'morva[A-Za-z]*' "$(dirname "$0")/../../src/interface/exports.map" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "exported symbols differ"
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols exported"
