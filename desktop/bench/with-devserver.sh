#!/bin/sh
# Runs a benchmark against a fresh companion server: the program gets the server's address
# first, then the arguments given. scripts/test smoke-runs the controller soak (app_soak_bench,
# small counts; the full soak is part of app-memory.sh) and the state poll benchmark
# (window_poll_bench) so: no figure is judged there.
#   desktop/bench/with-devserver.sh <trailvex-devserver> <program> [arguments...]
set -eu
devserver=$1
program=$2
shift 2
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/builds"
"$devserver" --port 0 --builds "$work/builds" >"$work/devserver.log" 2>&1 &
server=$!
url=""
for _ in $(seq 1 100); do
  url=$(sed -n '1s/^listening on \(http:\/\/127\.0\.0\.1:[0-9]*\).*$/\1/p' "$work/devserver.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "with-devserver: the companion server did not start" >&2; exit 1; }
"$program" "$url" "$@"
