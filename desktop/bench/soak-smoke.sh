#!/bin/sh
# The controller soak (app_soak_bench) once with small counts against a fresh companion server,
# as scripts/test runs it: the soak only has to run through, no figure is judged. The full
# soak is part of app-memory.sh.
#   desktop/bench/soak-smoke.sh <trailvex-devserver> <app_soak_bench>
set -eu
devserver=$1
soak=$2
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
[ -n "$url" ] || { echo "soak-smoke: the companion server did not start" >&2; exit 1; }
# polls, sign-ins started and cancelled, sharing toggles, update passes
"$soak" "$url" 50 2 4 2
