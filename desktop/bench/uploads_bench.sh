#!/bin/sh
# Builds and runs the saved-file and payload benchmarks (ours against lua5.4 and gzip -9, in
# one run, ratios printed). Usage: desktop/bench/uploads_bench.sh [build folder]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAILVEX_BENCH=ON >/dev/null
cmake --build "$build" --target uploads_saved_bench savedvars_read_bench
"$build/desktop/bench/uploads_saved_bench"
