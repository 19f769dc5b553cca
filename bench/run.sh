#!/usr/bin/env bash
# Builds the benchmark preset and runs the benchmarks: the searcher against memmem and the
# standard searchers, then the whole job against the minimal safe-copy program. The data of the
# whole-job benchmark goes to a scratch folder under build/, on the disk being measured.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB"
echo
build/bench/bench/search_bench "${SEARCH_MIB:-64}"
echo
build/bench/bench/journal_bench "${JOURNAL_MIB:-256}"
echo
python3 bench/whole_job.py --program build/bench/prefixed-replace \
  --baseline build/bench/bench/safe_copy --folder build "$@"
