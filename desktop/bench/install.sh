#!/bin/sh
# Builds and runs the installer benchmark: install of a 40,000,000-byte, 2,000-file build
# against `cp -r` of the same tree on the same disk, printing the ratio.
# Usage: desktop/bench/install.sh [build folder] [rounds]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
rounds=${2:-5}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target install_bench >/dev/null
# The scratch folder lies on the same disk as the build, like a game client beside its data.
"$build/desktop/bench/install_bench" "$build/install-bench-scratch" "$rounds"
