#!/usr/bin/env bash
# Follows the README's developer-copy step as written: `desktop/trailvex` builds the developer
# copy in build/dev when there is none yet, then runs it with the arguments it was given. Checked
# with two of them that end by themselves: --version and --selftest <file> (the program's own
# report). What a start does beyond that (--background, a second copy) is the built program's
# own, which tray_start_integration_test runs.
# Usage: desktop/tests/launch/launch_test.sh <tree> [deadline in seconds]
set -euo pipefail
top=$1 deadline=${2:-900}
fail() { echo "launch test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trailvex-launch-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A home of its own: nothing the program writes reaches the developer's.
export HOME="$work/home"
mkdir -m 700 "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
# A developer's compiler cache, which CMake takes from the environment at a first configure.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
cd "$top"
built=yes
[ -x build/dev/desktop/trailvex ] || built=no
version=$(timeout --kill-after=10 "$deadline" desktop/trailvex --version) ||
  fail "desktop/trailvex --version failed"
[ "$version" = "Trailvex dev" ] || fail "desktop/trailvex --version said '$version'"
[ -x build/dev/desktop/trailvex ] || fail "no developer copy in build/dev after the first start"
[ "$built" = yes ] || echo "desktop/trailvex built the developer copy in build/dev"
timeout --kill-after=10 60 desktop/trailvex --selftest "$work/report.json" ||
  fail "desktop/trailvex --selftest failed"
report=$(cat "$work/report.json")
python3 - "$report" <<'PY' || fail "the self-test report is not the developer copy's: $report"
import json, sys
r = json.loads(sys.argv[1])
assert r["build"] is None, r
assert r["page"] > 1000 and r["logo"] is True and r["frozen"] is False, r
PY
echo "desktop/trailvex: --version says '$version'; --selftest: $report"
