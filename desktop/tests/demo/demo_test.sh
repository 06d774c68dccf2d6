#!/usr/bin/env bash
# The README's first command, as a developer runs it on a machine without a display:
# `scripts/demo` makes its own private session (Xvfb, bus, keyring), builds, installs the signed
# sample build into the sample game client and saves a screenshot of the window. This checks
# what it says it did: the addon installed (its sentence and the folder), a screenshot of the
# whole screen with the window drawn on it, and the throwaway key's folder gone at the end.
# A display or session of the caller's is not used (the demo would wait for the player then).
# Usage: demo_test.sh <source tree> [deadline in seconds, 600 unless given]
set -euo pipefail
TOP=$(realpath "$1")
DEADLINE=${2:-600}
fail() { echo "FAILED: $*" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
shot_was=$TOP/build/demo/demo-screenshot.png
rm -f "$shot_was"
status=0
# timeout ends the demo and everything it started (its process group) at the deadline.
env -u DISPLAY -u WAYLAND_DISPLAY -u TRAILVEX_IN_SESSION -u TRAILVEX_DEMO_INNER \
  timeout --kill-after=10 "$DEADLINE" "$TOP/scripts/demo" >"$log" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$log"; fail "scripts/demo ended with status $status$([ "$status" = 124 ] && echo " (past the deadline of $DEADLINE s)")"; }

grep -qx "demo: installed: Trailvex *" "$log" || { cat "$log"; fail "the demo did not say it installed the sample build"; }
shot=$(sed -n 's/^demo: screenshot of the window: //p' "$log")
[ -n "$shot" ] || { cat "$log"; fail "the demo named no screenshot"; }
[ "$shot" = "$shot_was" ] || fail "the screenshot is not where the demo keeps it: $shot"
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$shot is no PNG image"
# The whole private screen, with something drawn on it: a blank or one-colour screen has a
# handful of colours, the window with its page, logo and crest thousands.
size=$(identify -format '%wx%h' "$shot")
[ "$size" = 1280x1024 ] || fail "the screenshot is $size, not the private screen"
colours=$(identify -format '%k' "$shot")
[ "$colours" -gt 256 ] || fail "the screenshot shows no window ($colours colours)"
# The throwaway signing key was "removed at the end", with the demo's folder.
work=$(sed -n 's/^demo: throwaway signing key: .* (private half in \(.*\)\/key, removed at the end)$/\1/p' "$log")
[ -n "$work" ] || { cat "$log"; fail "the demo named no folder for its key"; }
[ ! -e "$work" ] || fail "the demo's folder $work (with its private key) stayed"
echo "scripts/demo: installed the sample build and saved $shot ($colours colours)"
