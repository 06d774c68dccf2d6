#!/bin/sh
# The page's work per state poll in headless Chromium, ours against the whole document in every
# answer (page_poll_bench.js). Needs node and playwright-core (npm ci in desktop/tests/page, as
# scripts/test does); skipped (77) without them.
# Usage: desktop/bench/page-poll.sh [polls]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1 || [ ! -d "$here/../tests/page/node_modules/playwright-core" ]; then
  echo "node or playwright-core is missing: page poll benchmark skipped"
  exit 77
fi
exec node "$here/page_poll_bench.js" "${1:-30}"
