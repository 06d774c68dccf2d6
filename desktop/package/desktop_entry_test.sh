#!/bin/sh
# Run by CTest: the menu entry passes desktop-file-validate without a word (hints included) and
# names exactly one main category of the freedesktop menu, so it shows in one menu only.
# The checker is also run on small broken entries, each of which it must refuse.
# Usage: desktop_entry_test.sh <trailvex.desktop>
set -eu
entry=$1
if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing: scripts/setup installs it (desktop-file-utils)" >&2
  exit 1
fi

MAIN="AudioVideo Audio Video Development Education Game Graphics Network Office Science Settings System Utility"

# Prints why the entry is refused; returns 1 then.
check() {
  said=$(desktop-file-validate "$1" 2>&1) || { echo "$said"; return 1; }
  if [ -n "$said" ]; then echo "$said"; return 1; fi
  main=0
  for category in $(sed -n 's/^Categories=//p' "$1" | tr ';' ' '); do
    for m in $MAIN; do [ "$category" = "$m" ] && main=$((main + 1)); done
  done
  if [ "$main" -ne 1 ]; then echo "$1: $main main categories, not one"; return 1; fi
  return 0
}

status=0
check "$entry" || status=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for categories in "Game;Utility;" "RolePlaying;" "Utility;Game;RolePlaying;"; do
  sed "s/^Categories=.*/Categories=$categories/" "$entry" > "$work/trailvex.desktop"
  if check "$work/trailvex.desktop" >/dev/null; then
    echo "the check let Categories=$categories through" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "ok: $entry"
exit "$status"
