#!/bin/sh
# Builds and runs the saved-file and payload benchmarks (ours against lua5.4 and gzip -9, in
# one run, ratios printed). With --sizes, only the reads at 5, 20, 80 and 200 MB; with
# --shapes, only the reads of shapes the game does not write (deep nesting, long strings, many
# small tables, many top-level names), at 5, 20 and 80 MB.
# Usage: desktop/bench/uploads_bench.sh [build folder] [--sizes|--shapes]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAILVEX_BENCH=ON >/dev/null
cmake --build "$build" --target uploads_saved_bench savedvars_read_bench
"$build/desktop/bench/uploads_saved_bench" ${2:+"$2"}
