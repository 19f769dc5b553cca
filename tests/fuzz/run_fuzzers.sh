#!/usr/bin/env bash
# Builds the fuzz targets and runs each for the given number of seconds (default 60), starting
# from the seed corpus shipped here (copied, so the repository's corpus stays as it is). A
# finding fails the run and leaves its input in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
mkdir -p build/fuzz/findings
for target in rewriter line_reader; do
  corpus="build/fuzz/corpus-$target"
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "tests/fuzz/corpus/$target/"* "$corpus/"
  echo "fuzzing $target for $seconds s"
  "build/fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/findings/ "$corpus" 2>&1 | grep -E "^(Done|stat::number_of_executed_units|==|SUMMARY)" || true
  if ls build/fuzz/findings/* >/dev/null 2>&1; then
    echo "fuzzing $target found a failing input: $(ls build/fuzz/findings)"
    exit 1
  fi
done
echo "fuzzing: no findings"
