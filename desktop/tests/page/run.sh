#!/bin/sh
# Runs the page tests in headless Chromium; skipped (77) when node is not installed.
# Usage: run.sh <folder for the screenshots>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: page tests skipped"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is missing: run 'npm ci' in $here (scripts/test does)" >&2
  exit 1
fi
exec node "$here/page.test.js" "$@"
