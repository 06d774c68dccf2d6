#!/bin/sh
# download + unpack of a largest-size addon build against sha256sum + unzip -p | sha256sum,
# measured in the same run. Builds the benchmark in a Release folder first.
#   desktop/bench/release-download.sh [build folder]   (default: build/bench)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build/bench}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAILVEX_BENCH=ON \
    -DTRAILVEX_GUI=OFF >/dev/null
fi
cmake --build "$dir" --target release_download_bench >/dev/null
exec "$dir/desktop/bench/release_download_bench"
