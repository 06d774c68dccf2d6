#!/usr/bin/env bash
# The Windows program itself under Wine: one case per call, run by CTest (label windows) in
# the Wine prefix that scripts/test-windows prepared (WINEPREFIX and friends come from there).
#   program_test.sh <case> <installed program folder> <source top> <build id> <published> <keys>
#                   <newer program> <its published time> <private key file> <wintool.exe>
#                   <native dev companion server>
# Cases: selftest, selftest-fails, resources, single-instance, publish, self-update, end-to-end,
# and the setup's: setup-install, setup-upgrade, setup-self-update, setup-uninstall, signing.
# Prints what it checks; status 0 = passed.
#
# The installed folder is laid out as system_layout.h says: trailvex.exe is the launcher, the
# app is versions/<build>/trailvex.exe (its page and images inside it), and versions/current
# names the build to start. The maker's tool is installed apart, in <stage>/../maker. The newer
# program is the one a maker publishes: versions/<build>/trailvex.exe of the stage that
# scripts/package-windows made, which is the newer build's whole stage.
set -euo pipefail
case_name=$1 stage=$2 top=$3 build_id=$4 published=$5 keys=$6
next_exe=${7:-} next_published=${8:-} key_file=${9:-} wintool=${10:-} devserver=${11:-}
publish_tool="$(dirname "$stage")/maker/trailvex-publish.exe"
newer_stage=$(dirname "$(dirname "$(dirname "${next_exe:-/x/x/x/x}")")")

fail() {
  echo "FAILED: $*" >&2
  if [ -s "${work:-}/app.log" ]; then
    echo "program's output:" >&2
    cat "$work/app.log" >&2
  fi
  exit 1
}
[ -n "${WINEPREFIX:-}" ] || fail "no WINEPREFIX: run through scripts/test-windows"
[ -f "$stage/trailvex.exe" ] || fail "no program in $stage"

work=$(mktemp -d "${TMPDIR:-/tmp}/trailvex-program-XXXXXX")
pids=()
undo=()  # commands that put the shared prefix back as it was, run at the end
# Ends every copy of the program (and the game's stand-in) in the prefix: a copy that another
# started, as the app's own update does, is no child of this script.
end_programs() {
  local image
  for image in trailvex.exe Wow.exe Un.exe wintool.exe; do
    timeout 60 wine taskkill /F /IM "$image" >/dev/null 2>&1 || true
  done
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  end_programs
  for command in "${undo[@]}"; do eval "$command" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# winepath can answer with Wine's own "could not be started" text in place of a path (seen right
# after a setup was killed): an answer that is not a drive path is asked for again.
winpath() {
  local try path
  for try in 1 2 3 4 5; do
    path=$(winepath -w "$1" 2>/dev/null) || path=""
    case "$path" in [A-Za-z]:\\*) printf '%s\n' "$path"; return 0 ;; esac
    sleep 1
  done
  echo "winepath gave no path for $1: $path" >&2
  return 1
}

# The report of a stamped build: its stamp, the page's length in characters, the logo found
# beside the program, the number of keys it trusts, and that it runs as the published app.
# The report's folder has letters outside every ANSI code page, so the path must reach the
# program as UTF-16.
selftest() {
  local dir="$work/Отчёт 報告"
  local status=0
  timeout -k 10 120 wine "$stage/trailvex.exe" --selftest "$(winpath "$dir/report.json")" \
    || status=$?
  [ "$status" -eq 0 ] || fail "the self-test ended with status $status"
  [ -f "$dir/report.json" ] || fail "no report in $dir"
  local page
  page=$(LC_ALL=C.UTF-8 wc -m <"$top/desktop/app/ui.html")
  local count=0
  [ -n "$keys" ] && count=$(tr ';' '\n' <<<"$keys" | grep -c .)
  local want="{\"build\": {\"build\": \"$build_id\", \"published\": \"$published\"}, \"page\": $page, \"logo\": true, \"keys\": $count, \"frozen\": true}"
  local got
  got=$(cat "$dir/report.json")
  [ "$got" = "$want" ] || fail "the report differs:
  got:  $got
  want: $want"
  echo "report: $got"

  # Without the report's path: a usage error, status 2.
  status=0
  timeout -k 10 120 wine "$stage/trailvex.exe" --selftest || status=$?
  [ "$status" -eq 2 ] || fail "--selftest without a path ended with status $status, not 2"
}

# The app copied alone carries its page and images inside it: its self-test reports them. The
# launcher copied without an app says why and ends with status 1; beside a build whose program
# is empty or cut short (as a kill while it was written leaves one) it starts the whole build
# beside it, never the broken one.
selftest_fails() {
  mkdir -p "$work/bare" "$work/alone"
  cp "$stage/versions/$build_id/trailvex.exe" "$work/bare/"
  local status=0
  timeout -k 10 120 wine "$work/bare/trailvex.exe" --selftest "$(winpath "$work/report.json")" \
    || status=$?
  [ "$status" -eq 0 ] || fail "the app alone ended its self-test with status $status"
  local page
  page=$(LC_ALL=C.UTF-8 wc -m <"$top/desktop/app/ui.html")
  grep -q "\"page\": $page, \"logo\": true" "$work/report.json" ||
    fail "the app alone does not carry its page and logo: $(cat "$work/report.json")"
  echo "the app alone carries its page and logo: $(cat "$work/report.json")"
  rm -f "$work/report.json"

  cp "$stage/trailvex.exe" "$work/alone/"
  status=0
  timeout -k 10 120 wine "$work/alone/trailvex.exe" --selftest "$(winpath "$work/report.json")" \
    >"$work/alone.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "the launcher without an app ended with status $status, not 1"
  grep -q 'its program is missing' "$work/alone.log" || fail "the launcher said: $(cat "$work/alone.log")"
  [ ! -e "$work/report.json" ] || fail "a report was written by the launcher alone"
  echo "the launcher alone: status 1, the reason on its error output"

  # `current` names a newer build whose program a kill left empty, then cut short.
  cp -r "$stage" "$work/broken"
  local program="$work/broken/versions/$build_id/trailvex.exe" size
  size=$(stat -c %s "$program")
  mkdir -p "$work/broken/versions/0fffffff"
  printf '0fffffff\n2099-01-01T00:00:00Z\n' >"$work/broken/versions/current"
  local cut
  for cut in 0 4096 $((size / 2)) $((size - 1)); do
    head -c "$cut" "$program" >"$work/broken/versions/0fffffff/trailvex.exe"
    rm -f "$work/report.json"
    timeout -k 10 120 wine "$work/broken/trailvex.exe" --selftest "$(winpath "$work/report.json")" \
      >"$work/broken.log" 2>&1 || fail "with a program cut to $cut bytes the launcher failed: $(cat "$work/broken.log")"
    grep -q "\"build\": \"$build_id\"" "$work/report.json" ||
      fail "with a program cut to $cut bytes: $(cat "$work/report.json" 2>/dev/null)"
  done
  echo "a current build cut to 0, 4096, half or all but one byte: the whole build beside it starts"
}

# The programs' resources, as Windows reads them: the version information (product name,
# the version label with the build), the logo as an icon of several sizes, and the manifest
# (asInvoker, long paths, per-monitor DPI, Common Controls 6).
resources() {
  [ -f "$wintool" ] || fail "the resources case needs wintool.exe"
  local program out
  # Beside the launcher lies nothing an update would leave stale: no page, no image.
  [ "$(cd "$stage" && find . -type f | sort | tr '\n' ' ')" = \
    "./trailvex.exe ./versions/$build_id/trailvex.exe ./versions/current " ] ||
    fail "the stage holds other files: $(cd "$stage" && find . -type f | tr '\n' ' ')"
  for program in "$stage/trailvex.exe" "$stage/versions/$build_id/trailvex.exe" "$publish_tool"; do
    out=$(timeout 60 wine "$wintool" resources "$(winpath "$program")" | tr -d '\r') ||
      fail "$program has no version information"
    local want
    for want in "ProductName=Trailvex" "ProductVersion=$published (build $build_id)" \
      "Build=$build_id" "icons=8" 'level="asInvoker"' '<longPathAware' '>true</longPathAware>' \
      'PerMonitorV2' 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'; do
      [[ "$out" == *"$want"* ]] || fail "$program: no '$want' in:
$out"
    done
    # Year, month and day, hour and minute, second of the publication time.
    local numbers y mo d h mi se
    numbers=$(sed -n 's/^numbers=//p' <<<"$out")
    IFS='-T:Z' read -r y mo d h mi se <<<"$published"
    [ "$numbers" = "$((10#$y)).$((10#$mo * 100 + 10#$d)).$((10#$h * 100 + 10#$mi)).$((10#$se))" ] ||
      fail "$program: version numbers $numbers for $published"
    echo "$program: $(grep -E '^(FileDescription|ProductVersion|numbers|icons)=' <<<"$out" | tr '\n' ' ')"
  done
}

# Wine's tasklist is a stub; its debugger lists the processes of the prefix.
running() {  # <image name>: whether a process of that name runs in the prefix
  timeout 60 winedbg --command "info proc" 2>/dev/null | grep -qi "'$1'"
}

# The app's data folder: TolvaneCoach under LOCALAPPDATA, as a host path.
data_dir() {
  local local_app
  local_app=$(timeout 60 wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r\n')
  [ -n "$local_app" ] || fail "no LOCALAPPDATA in the prefix"
  echo "$(winepath -u "$local_app" 2>/dev/null)/TolvaneCoach"
}

# Waits until a command succeeds, once a second.
wait_for() {  # <seconds> <what, for the failure> <command...>
  local limit=$1 what=$2 t=0
  shift 2
  until "$@"; do
    t=$((t + 1))
    [ "$t" -le "$limit" ] || fail "$what, within $limit s"
    sleep 1
  done
}
not() { ! "$@"; }  # for wait_for: succeeds when the command fails
alive() { kill -0 "$1" 2>/dev/null; }  # <pid>

# Waits until a started copy has taken the lock and come up: it writes its settings into the
# data folder only after that.
wait_started() {  # <host pid> <settings file> <seconds>
  local pid=$1 file=$2 limit=$3 t=0
  while [ ! -s "$file" ]; do
    alive "$pid" || fail "the program ended before it came up"
    t=$((t + 1))
    [ "$t" -le "$limit" ] || fail "the program wrote no $file within $limit s"
    sleep 1
  done
}

# Start-up, then a second start while one runs: it ends at once with status 0 and leaves the
# first running. Once the first has ended, the next start takes over (the lock dies with its
# process).
single_instance() {
  local data
  data=$(data_dir)
  rm -rf "$data"
  wine "$stage/trailvex.exe" --background >"$work/first.log" 2>&1 &
  local first=$!
  pids+=("$first")
  wait_started "$first" "$data/companion.json" 60
  running trailvex.exe || fail "Windows does not list trailvex.exe"
  echo "started: settings in $data"
  # The first start of the published app starts it at login, hidden.
  local run
  run=$(timeout 60 wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' \
    /v TolvaneCoachCompanion 2>/dev/null | tr -d '\r' | grep -i 'REG_SZ' || true)
  [[ "$run" == *'trailvex.exe" --background'* ]] || fail "no start-at-login entry: '$run'"
  echo "start at login: ${run#*REG_SZ}"

  local start status=0
  start=$(date +%s)
  timeout -k 10 60 wine "$stage/trailvex.exe" || status=$?
  local took=$(($(date +%s) - start))
  [ "$status" -eq 0 ] || fail "the second start ended with status $status (124: it kept running)"
  [ "$took" -le 30 ] || fail "the second start took $took s to end"
  alive "$first" || fail "the first copy ended"
  echo "second start ended with status 0 after $took s; the first still runs"

  # Ended as a player's Task Manager ends it: the app and its launcher, by their name.
  end_programs
  wait "$first" 2>/dev/null || true
  wait_for 30 "the first copy did not end" not running trailvex.exe

  rm -f "$data/companion.json"
  wine "$stage/trailvex.exe" --background >"$work/third.log" 2>&1 &
  local third=$!
  pids+=("$third")
  wait_started "$third" "$data/companion.json" 60
  sleep 2
  alive "$third" || fail "a start after the first copy ended did not keep running"
  echo "a start after the first copy ended runs on"
}

# The maker's tool on Windows: a key file made once and never overwritten, its public key, a
# first build published into an empty source and checked as the app checks it. A second build
# needs the two folders switched in one step, which Windows cannot do: it is refused with the
# reason and the build published before stays whole.
publish() {
  local tool="$publish_tool" status
  run_tool() { timeout -k 10 120 wine "$tool" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
  local key
  key=$(run_tool keygen "$(winpath "$work/key.pem")") || fail "keygen failed: $key"
  [[ "$key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "keygen printed '$key', not a public key"
  grep -q 'PRIVATE KEY' "$work/key.pem" || fail "no private key in the key file"
  status=0
  run_tool keygen "$(winpath "$work/key.pem")" >"$work/again.txt" || status=$?
  [ "$status" -eq 1 ] || fail "a second keygen over the key ended with status $status"
  grep -q 'never overwritten' "$work/again.txt" || fail "no reason given: $(cat "$work/again.txt")"
  [ "$(run_tool public-key "$(winpath "$work/key.pem")")" = "$key" ] || fail "public-key differs"
  echo "key made once: $key"

  mkdir -p "$work/addons/Trailvex" "$work/source"
  printf '## Interface: 110000\n## Title: Trailvex\nmain.lua\n' >"$work/addons/Trailvex/Trailvex.toc"
  echo 'print("Trailvex")' >"$work/addons/Trailvex/main.lua"
  local out
  out=$(run_tool build --key "$(winpath "$work/key.pem")" --source "$(winpath "$work/source")" \
    --package tolvane-coach --version 1.0 --trust "$key" "$(winpath "$work/addons/Trailvex")") ||
    fail "the first build failed: $out"
  echo "$out"
  out=$(run_tool verify --source "$(winpath "$work/source")" --package tolvane-coach \
    --trust "$key") || fail "verify failed: $out"
  [[ "$out" == *"version 1.0, expires "*": 2 files verified"* ]] || fail "verify said: $out"
  echo "$out"

  status=0
  out=$(run_tool build --key "$(winpath "$work/key.pem")" --source "$(winpath "$work/source")" \
    --package tolvane-coach --version 1.1 --trust "$key" "$(winpath "$work/addons/Trailvex")") ||
    status=$?
  [ "$status" -eq 1 ] || fail "a second build ended with status $status: $out"
  [[ "$out" == *"cannot switch a folder in one step"* ]] || fail "the refusal said: $out"
  out=$(run_tool verify --source "$(winpath "$work/source")" --package tolvane-coach \
    --trust "$key") || fail "verify after the refusal failed: $out"
  [[ "$out" == *"version 1.0, expires "*": 2 files verified"* ]] || fail "verify after the refusal said: $out"
  echo "a second build is refused; the first stays whole"

  # The companion build is the app program: the launcher, the tool itself and a program that
  # is not Windows' are refused with the file to publish, and nothing is written.
  local wrong
  mkdir -p "$work/app-source"
  for wrong in "$stage/trailvex.exe" "$tool" "$top/scripts/test"; do
    status=0
    out=$(run_tool build --key "$(winpath "$work/key.pem")" --source "$(winpath "$work/app-source")" \
      --package companion --trust "$key" "$(winpath "$wrong")") || status=$?
    [ "$status" -eq 1 ] || fail "publishing $wrong as the app ended with status $status: $out"
    [[ "$out" == *"refusing this app build: the file is "*"publish the app program versions\<build>\trailvex.exe"* ]] ||
      fail "publishing $wrong as the app said: $out"
    [ ! -e "$work/app-source/companion" ] || fail "something was published for $wrong"
  done
  echo "the launcher, the tool and a script are refused as the app, naming the file to publish"
}

# The app's own update: a newer signed build of the "companion" package, served over HTTP
# from this machine, is fetched by the running program, swapped in for trailvex.exe and
# started with --after-update; the new copy takes over and removes the old one's leftovers.
# The newer build is offered once: its manifest's time is its own stamp's.
self_update() {
  cp -r "$stage" "$work/Trailvex"
  update_in "$work/Trailvex"
}

# The update of the program in a folder (a copy of the stage, or where the setup installed it).
update_in() {  # <program folder>
  local dir=$1
  [ -f "$next_exe" ] && [ -f "$key_file" ] || fail "self-update needs the newer program and the key"
  command -v python3 >/dev/null || fail "python3 is missing (it serves the builds)"
  local tool="$publish_tool"
  mkdir -p "$work/www/builds"
  cp "$key_file" "$work/key.pem"
  local key out
  key=$(timeout 120 wine "$tool" public-key "$(winpath "$work/key.pem")" | tr -d '\r')
  # As the README says: the app program of the package's stage, its id and time its own.
  out=$(timeout 120 wine "$tool" build --key "$(winpath "$work/key.pem")" \
    --source "$(winpath "$work/www/builds")" --package companion --version next \
    --expires 2100-01-01T00:00:00Z --trust "$key" "$(winpath "$next_exe")" 2>&1) ||
    fail "publishing the newer build failed: $out"
  echo "${out//$'\r'/}"
  grep -q "\"published\": \"$next_published\"" "$work/www/builds/companion/manifest.json" ||
    fail "the manifest does not carry the program's own time: $(cat "$work/www/builds/companion/manifest.json")"

  python3 -u -m http.server --bind 127.0.0.1 0 --directory "$work/www" >"$work/http.log" 2>&1 &
  pids+=("$!")
  local port="" t=0
  while [ -z "$port" ]; do
    port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/http.log" 2>/dev/null | head -1 || true)
    t=$((t + 1))
    [ "$t" -le 100 ] || fail "the build server did not start: $(cat "$work/http.log")"
    [ -n "$port" ] || sleep 0.1
  done

  local data
  data=$(data_dir)
  rm -rf "$data"
  mkdir -p "$data"
  cat >"$data/companion.json" <<JSON
{"source": "http://127.0.0.1:$port/builds", "server": "http://127.0.0.1:$port", "game": null,
 "packages": [], "skipped_signin": true, "autostart_set": true, "sharing": false}
JSON
  wine "$dir/trailvex.exe" --background >"$work/app.log" 2>&1 &
  local first=$!
  pids+=("$first")

  local since=$SECONDS versions="$dir/versions"
  current() { head -1 "$versions/current" 2>/dev/null | tr -d '\r\n'; }
  swapped_in() {
    local now
    now=$(current)
    [ -n "$now" ] && [ "$now" != "$build_id" ] && cmp -s "$versions/$now/trailvex.exe" "$next_exe"
  }
  wait_for 120 "the newer build was not swapped in" swapped_in
  local next_id
  next_id=$(current)
  echo "the newer build $next_id is in place after about $((SECONDS - since)) s"
  [ -f "$newer_stage/versions/$next_id/trailvex.exe" ] ||
    fail "the build's folder is named $next_id, not after the program's own stamp"
  [ "$(sed -n 2p "$versions/current" | tr -d '\r')" = "$next_published" ] ||
    fail "current does not carry the build's time: $(cat "$versions/current")"
  cmp -s "$dir/trailvex.exe" "$stage/trailvex.exe" || fail "the launcher was changed"
  # The old copy ends once it has started the new one through the launcher, which takes over.
  wait_for 60 "the old copy did not end" not alive "$first"
  only_new() {
    [ "$(ls "$versions" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$next_id" current | sort | tr '\n' ' ')" ]
  }
  wait_for 60 "the old build's folder stayed: $(ls "$versions" | tr '\n' ' ')" only_new
  running trailvex.exe || fail "no copy runs after the update"
  local procs
  procs=$(timeout 60 winedbg --command "info proc" 2>/dev/null | grep -ci "'trailvex.exe'")
  # The launcher waits for the app it started: two processes of that name, one app.
  [ "$procs" -eq 2 ] || fail "$procs processes named trailvex.exe run after the update, not the launcher and one app"
  echo "the new copy runs; the old one's folder is gone: $(ls "$versions" | tr '\n' ' ')"
  # Offered once: a few seconds on, the same build is in place and has not been fetched again.
  sleep 5
  [ "$(current)" = "$next_id" ] || fail "the program changed again"
  local fetched
  fetched=$(grep -c 'GET /builds/companion/companion-' "$work/http.log" || true)
  [ "$fetched" -eq 1 ] || fail "the archive was fetched $fetched times: $(cat "$work/http.log")"
  timeout -k 10 120 wine "$dir/trailvex.exe" --selftest "$(winpath "$work/report.json")" ||
    fail "the self-test of the new copy failed"
  grep -q "\"published\": \"$next_published\"" "$work/report.json" ||
    fail "the running copy is not the newer build: $(cat "$work/report.json")"
  echo "self-test of the new copy: $(cat "$work/report.json")"
}

# End to end against the dev companion server running natively on 127.0.0.1: a game client
# inside the prefix, found through the installer's InstallPath in the registry; the program's
# first start without --background hands its page's address to the player's browser, which is
# Debian's Chromium on this side of Wine, driven through the player's path (page/player.js):
# the welcome, the sign-in through the server's page, the package ticked and installed. The
# game's records go up while a stand-in Wow.exe runs and leave the saved file once it ends; the
# session is in Credential Manager and in no file. Then the game folder is picked through the
# shell's folder dialog (answered by wintool) and the player signs out, which forgets the
# session. Who may use the page is checked against the Windows program too.
end_to_end() {
  [ -x "$devserver" ] || fail "no dev companion server at '$devserver'"
  # A copy left running would take the start below as a second one.
  end_programs
  ! running trailvex.exe || fail "a copy of the program runs already"
  [ -f "$wintool" ] && [ -f "$key_file" ] || fail "the end-to-end test needs wintool.exe and the key"
  command -v curl >/dev/null && command -v sqlite3 >/dev/null || fail "curl and sqlite3 are needed"
  local player="$top/desktop/tests/page/player.js"
  command -v node >/dev/null && [ -d "$top/desktop/tests/page/node_modules/playwright-core" ] ||
    fail "node and playwright-core are needed (scripts/test installs them)"
  local tool="$publish_tool" drive="$WINEPREFIX/drive_c"

  # The game, where no usual folder is: only the registry tells where it is.
  local root="$drive/Games/World of Warcraft" game
  game="$root/_classic_beta_"
  rm -rf "$drive/Games"
  undo+=("rm -rf '$drive/Games'")
  mkdir -p "$game/Interface/AddOns" "$game/WTF/Account/ACCOUNT/SavedVariables"
  # Another client of the same install, which the player picks later.
  mkdir -p "$root/_retail_/Interface/AddOns"
  local saved="$game/WTF/Account/ACCOUNT/SavedVariables/Trailvex.lua"
  printf 'TrailvexRecords = {\n\t["rows"] = {\n\t\t{\n\t\t\t["id"] = 1,\n\t\t\t["zone"] = "Elwynn",\n\t\t}, -- [1]\n\t\t{\n\t\t\t["id"] = 2,\n\t\t\t["zone"] = "Westfall",\n\t\t}, -- [2]\n\t},\n}\n' >"$saved"
  local install_key='HKLM\SOFTWARE\WOW6432Node\Blizzard Entertainment\World of Warcraft'
  timeout 60 wine reg add "$install_key" /v InstallPath /d 'C:\Games\World of Warcraft\_classic_beta_' /f >/dev/null 2>&1 ||
    fail "the install key could not be written"
  undo+=("timeout 60 wine reg delete '$install_key' /f")

  # Windows' tasklist, which the program asks whether the game runs: Wine's lists nothing, so
  # the helper stands in for it while this test runs.
  local tasklist="$drive/windows/system32/tasklist.exe"
  cp "$tasklist" "$work/tasklist.orig"
  undo+=("cp '$work/tasklist.orig' '$tasklist'")
  cp "$wintool" "$tasklist"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}tasklist.exe=n"

  # The player's browser: Wine hands an address to the programs its WineBrowser key names.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$work/opened" >"$work/bin/browser"
  chmod +x "$work/bin/browser"
  local browser_key='HKCU\Software\Wine\WineBrowser'
  timeout 60 wine reg add "$browser_key" /v Browsers /d "$work/bin/browser" /f >/dev/null 2>&1 ||
    fail "the browser could not be set"
  undo+=("timeout 60 wine reg delete '$browser_key' /v Browsers /f")

  # The member build, signed with the key the program trusts.
  mkdir -p "$work/addons/Trailvex" "$work/builds"
  printf '## Interface: 40400\n## Title: Trailvex\n## SavedVariables: TrailvexRecords\ncore.lua\n' \
    >"$work/addons/Trailvex/Trailvex.toc"
  printf 'TrailvexRecords = TrailvexRecords or { rows = {} }\n' >"$work/addons/Trailvex/core.lua"
  cp "$key_file" "$work/key.pem"
  local key out
  key=$(timeout 120 wine "$tool" public-key "$(winpath "$work/key.pem")" | tr -d '\r')
  out=$(timeout 120 wine "$tool" build --key "$(winpath "$work/key.pem")" \
    --source "$(winpath "$work/builds")" --package tolvane-coach --version 1.4.0 --trust "$key" \
    "$(winpath "$work/addons/Trailvex")" 2>&1) || fail "publishing the member build failed: $out"

  "$devserver" --port 0 --builds "$work/builds" --db "$work/uploads.sqlite" --name Aerin \
    --members-only tolvane-coach >"$work/server.log" 2>&1 &
  pids+=("$!")
  wait_for 30 "the dev server did not start" grep -q '^listening on ' "$work/server.log"
  local url
  url=$(sed -n 's/^listening on //p' "$work/server.log" | head -1)
  echo "dev server: $url"

  # No sign-in kept from an earlier run, before and after.
  local session=TolvaneCoachCompanion/session
  timeout 60 wine "$wintool" forget "$session" || fail "the kept session could not be removed"
  undo+=("timeout 60 wine '$wintool' forget '$session'")
  local data
  data=$(data_dir)
  rm -rf "$data"
  mkdir -p "$data"
  cat >"$data/companion.json" <<JSON
{"source": "$url/builds", "server": "$url", "game": null, "packages": [], "autostart_set": true}
JSON

  # The game runs, and the stand-in tasklist says so.
  cp "$wintool" "$game/Wow.exe"
  wine "$game/Wow.exe" >/dev/null 2>&1 &
  local wow=$!
  pids+=("$wow")
  wait_for 60 "tasklist does not list Wow.exe" \
    sh -c "timeout 60 wine C:\\\\windows\\\\system32\\\\tasklist.exe /FO CSV /NH 2>/dev/null | grep -q '^\"Wow.exe\",'"

  # The first start, as after the setup: the page opens in the player's browser.
  wine "$stage/trailvex.exe" >"$work/app.log" 2>&1 &
  local app=$!
  pids+=("$app")
  node "$player" --opened "$work/opened" --server "$url" --name Aerin --out "$work/shots" \
    --callback-file "$work/callback" --hold "$work/go-on" \
    --pick "timeout 60 wine '$wintool' choose 'Choose the game folder' 'C:\Games\World of Warcraft\_retail_'" \
    --pick-expect '_retail_' >"$work/player.log" 2>&1 &
  local driver=$!
  pids+=("$driver")

  # Who may use the page: the page itself is no secret, but no call is answered without the
  # session the launch page hands to the page's script, nothing under another name, and
  # nothing at all to another user of this computer.
  wait_for 120 "the program opened no page address" grep -qs '^http://127.0.0.1:[0-9]*/launch/' "$work/opened"
  local origin
  origin=$(grep -o '^http://127.0.0.1:[0-9]*' "$work/opened" | head -1)
  local code
  code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' "$origin/")
  [ "$code" = 200 ] || fail "the page answered $code"
  code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -X POST -H "Origin: $origin" \
    -H 'Cookie: trailvex=0000' --data '[]' "$origin/api/sign_out")
  [ "$code" = 403 ] || fail "a call without the session answered $code"
  code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H "Host: rebound.example:${origin##*:}" "$origin/")
  [ "$code" = 421 ] || fail "another host name answered $code"
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    local route
    for route in 127.0.0.1 '[::ffff:127.0.0.1]'; do
      code=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
        curl -s --max-time 30 -o /dev/null -w '%{http_code}' "http://$route:${origin##*:}/" || true)
      [ "$code" = 000 ] || fail "another user of the computer was answered $code through $route"
    done
    echo "another user of the computer is closed unanswered, over IPv4 and IPv6"
  fi
  echo "the page refuses calls without its session (403) and other host names (421)"

  wait_for 240 "the player's path did not reach the installed package: $(cat "$work/player.log")" \
    grep -q 'package ticked and installed' "$work/player.log"
  local callback token
  callback=$(cat "$work/callback")
  token=${callback#*token=}
  token=${token%%&*}
  [ "${#token}" -ge 16 ] || fail "no token in the callback"
  echo "signed in from the page in the browser, through the program's callback"

  # The member build installs.
  wait_for 240 "the member build was not installed" \
    cmp -s "$game/Interface/AddOns/Trailvex/core.lua" "$work/addons/Trailvex/core.lua"
  cmp -s "$game/Interface/AddOns/Trailvex/Trailvex.toc" "$work/addons/Trailvex/Trailvex.toc" ||
    fail "the installed .toc differs"
  echo "member build installed in the client found through the registry"

  # The records go up while the game runs, and stay in the file the game owns.
  rows() { sqlite3 "$work/uploads.sqlite" 'SELECT count(*) FROM rows' 2>/dev/null || echo 0; }
  wait_for 240 "the rows were not uploaded" test "$(rows)" = 2
  grep -q Elwynn "$saved" || fail "the records left the saved file while the game ran"
  echo "2 rows uploaded while the game runs; the saved file keeps them"

  # Once the game has ended they leave the saved file; the rest of it stays.
  kill "$wow"
  wait "$wow" 2>/dev/null || true
  wait_for 240 "the records stayed in the saved file after the game ended" \
    not grep -q Elwynn "$saved"
  grep -q TrailvexRecords "$saved" || fail "the saved file lost its table: $(cat "$saved")"
  [ "$(rows)" = 2 ] || fail "the server holds $(rows) rows, not 2"
  echo "cleared from the saved file once the game ended"

  # The session is in Credential Manager; not the token that came back in the address (the
  # browser's history keeps it), which was traded at once and is dead at the server; that
  # token is in no file and not in the output.
  local status=0
  timeout 60 wine "$wintool" credential "$session" '"expires_at"' || status=$?
  [ "$status" -eq 0 ] || fail "Credential Manager does not hold the session (status $status)"
  status=0
  timeout 60 wine "$wintool" credential "$session" "$token" || status=$?
  [ "$status" -eq 1 ] || fail "the token from the callback's address was kept (status $status)"
  code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url/me")
  [ "$code" = 401 ] || fail "the token from the callback's address still works at the server ($code)"
  if grep -r -l -F -- "$token" "$data" "$root" "$work/app.log" 2>/dev/null; then
    fail "the token was written in the clear"
  fi
  echo "the session is kept in Credential Manager and nowhere else"

  # The game folder picked through the dialog, then signing out forgets the session.
  touch "$work/go-on"
  local driven=0
  wait "$driver" || driven=$?
  cat "$work/player.log"
  [ "$driven" -eq 0 ] || fail "the player's path in the browser failed"
  grep -q '"game": "C:\\\\Games\\\\World of Warcraft\\\\_retail_"' "$data/companion.json" ||
    fail "the picked folder was not kept: $(cat "$data/companion.json")"
  status=0
  timeout 60 wine "$wintool" credential "$session" "$token" || status=$?
  [ "$status" -eq 2 ] || fail "the session stayed in Credential Manager after signing out ($status)"
  echo "game folder picked through the dialog; signing out forgot the session"
}

# ---- The setup (scripts/make-windows-setup) ----

UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trailvex'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
SESSION_TARGET=TolvaneCoachCompanion/session

# The stamp of the program in a folder, from its self-test: "<build> <published>".
stamp_of() {  # <program folder>
  timeout -k 10 120 wine "$1/trailvex.exe" --selftest "$(winpath "$work/stamp.json")" ||
    fail "the self-test of $1 failed"
  sed -n 's/^{"build": {"build": "\([0-9a-f]*\)", "published": "\([^"]*\)"}.*/\1 \2/p' "$work/stamp.json"
}

# What the entry's DisplayVersion says for a build: "YYYY.MM.DD.HHMM (build)".
display_version() {  # <build> <published>
  local p=$2
  echo "${p:0:4}.${p:5:2}.${p:8:2}.${p:11:2}${p:14:2} ($1)"
}

# Makes the setup of the program in a folder, stamped as that program is.
make_setup() {  # <program folder> <setup to write> [make-windows-setup options...]
  local from=$1 out=$2 stamp
  shift 2
  stamp=$(stamp_of "$from")
  [ -n "$stamp" ] || fail "no stamp in the self-test report of $from"
  bash "$top/scripts/make-windows-setup" --stage "$from" --build "${stamp% *}" \
    --published "${stamp#* }" --out "$out" "$@" >"$work/make-setup.log" 2>&1 ||
    fail "making the setup failed: $(cat "$work/make-setup.log")"
}

# The app's program in the stage, relative to it.
app_in_stage() { echo "versions/$build_id/trailvex.exe"; }

# The newer build's stage, as scripts/package-windows made it, in $work/next-stage.
next_stage() {
  [ -f "$newer_stage/trailvex.exe" ] && [ -f "$next_exe" ] || fail "the setup's upgrade needs the newer stage"
  rm -rf "$work/next-stage"
  cp -r "$newer_stage" "$work/next-stage"
}

# One value of the uninstall entry: "<type> <data>", nothing when it is missing.
entry_value() {  # <name> [key]
  local line
  line=$(timeout 60 wine reg query "${2:-$UNINSTALL_KEY}" /v "$1" 2>/dev/null | tr -d '\r' |
    grep -E "^ +$1 +REG_" || true)
  [ -n "$line" ] || return 0
  line=$(sed -E 's/^ +[^ ]+ +//' <<<"$line")
  echo "${line%%    *} ${line#*    }"
}
entry_exists() { timeout 60 wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1; }
run_value() { entry_value TolvaneCoachCompanion "$RUN_KEY"; }
# For wait_for, which runs its command afresh each time:
has_run_value() { [ -n "$(run_value)" ]; }
shows_version() { [ "$(entry_value DisplayVersion)" = "$1" ]; }  # <"REG_SZ <text>">

# The folders the setup uses, as host paths and as Windows paths.
windows_folder() {  # <environment variable>
  timeout 60 wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r\n'
}
install_dir_win() { echo "$(windows_folder LOCALAPPDATA)\\Programs\\Trailvex"; }
install_dir() { winepath -u "$(install_dir_win)" 2>/dev/null; }
shortcut_file() { echo "$(winepath -u "$(windows_folder APPDATA)" 2>/dev/null)/Microsoft/Windows/Start Menu/Programs/Trailvex.lnk"; }

# No install left from an earlier case of the shared prefix, before and after this one.
forget_install() {
  end_programs
  rm -rf "$(install_dir)" "$(shortcut_file)"
  timeout 60 wine reg delete "$UNINSTALL_KEY" /f >/dev/null 2>&1 || true
  timeout 60 wine reg delete "$RUN_KEY" /v TolvaneCoachCompanion /f >/dev/null 2>&1 || true
}
fresh_install_state() {
  forget_install
  undo+=("forget_install")
}

run_setup() {  # <setup> <arguments...>: status of the setup, which /S runs to its end
  local status=0
  timeout -k 10 240 wine "$@" >"$work/setup.log" 2>&1 || status=$?
  echo "$status"
}

# The uninstaller copies itself to a temporary folder and runs from there as Un.exe: its own
# status says nothing, so the test waits for that copy to end.
run_uninstaller() {  # <arguments...>
  timeout -k 10 120 wine "$@" >"$work/uninstall.log" 2>&1 || fail "the uninstaller did not start: $(cat "$work/uninstall.log")"
  sleep 1
  wait_for 120 "the uninstaller did not finish" not running Un.exe
}

# Wine's browser hand-off goes to a file, never to a program of this machine.
quiet_browser() {
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$work/opened" >"$work/bin/browser"
  chmod +x "$work/bin/browser"
  timeout 60 wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$work/bin/browser" /f \
    >/dev/null 2>&1 || fail "the browser could not be set"
}

# A Wine prefix of this case alone, prepared as scripts/test-windows prepares its own.
fresh_prefix() {
  local prefix="$work/prefix"
  undo+=("WINEPREFIX='$prefix' timeout 60 wineserver -k")
  export WINEPREFIX=$prefix
  timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot did not finish"
  timeout 120 wine winecfg -v win10 >/dev/null 2>&1 || true
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  timeout 120 wineserver -w >/dev/null 2>&1 || true
}

# /S in a fresh prefix: every file of the program, the uninstaller, the Start-menu shortcut
# and every value of the uninstall entry; nothing started; the program starts from the
# shortcut's target.
setup_install() {
  fresh_prefix
  make_setup "$stage" "$work/setup.exe"
  # Started by a player: Trailvex's welcome page with its logo, name and version comes first,
  # and nothing is installed before its button is pressed.
  wine "$work/setup.exe" >"$work/setup-shown.log" 2>&1 &
  local shown=$!
  pids+=("$shown")
  local page
  page=$(timeout 120 wine "$wintool" texts "Trailvex Setup" | tr -d '\r') ||
    fail "the setup showed no window"
  local want
  for want in "Welcome to Trailvex" "$(display_version "$build_id" "$published")" "&Install" \
    "picture"; do
    [[ "$page" == *"$want"* ]] || fail "the welcome page lacks '$want':
$page"
  done
  timeout 60 wine taskkill /F /IM setup.exe >/dev/null 2>&1 || true
  wait "$shown" 2>/dev/null || true
  [ ! -e "$(install_dir)" ] || fail "the setup installed before its welcome page was left"
  echo "the welcome page: $(grep -c . <<<"$page") texts, the logo, the name and version"
  local status
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the setup ended with status $status: $(cat "$work/setup.log")"
  local dir win_dir
  dir=$(install_dir)
  win_dir=$(install_dir_win)
  [[ "$win_dir" == *'\AppData\Local\Programs\Trailvex' ]] || fail "installed into '$win_dir'"
  local file count=0
  while IFS= read -r -d '' file; do
    cmp -s "$stage/$file" "$dir/$file" || fail "$file was not installed as built"
    count=$((count + 1))
  done < <(cd "$stage" && find . -type f -print0)
  [ -s "$dir/uninstall.exe" ] || fail "no uninstaller in $dir"
  echo "installed into $win_dir: $count files and the uninstaller"

  local lnk target
  lnk=$(shortcut_file)
  [ -f "$lnk" ] || fail "no shortcut at $lnk"
  target=$(timeout 60 wine "$wintool" shortcut "$(winpath "$lnk")" | tr -d '\r' | head -1)
  [ "${target,,}" = "${win_dir,,}\\trailvex.exe" ] || fail "the shortcut starts '$target'"
  echo "Start menu: Trailvex.lnk -> $target"

  local want
  want=$(display_version "$build_id" "$published")
  local -A values=(
    [DisplayName]="REG_SZ Trailvex"
    [DisplayVersion]="REG_SZ $want"
    [Publisher]="REG_SZ Trailvex"
    [DisplayIcon]="REG_SZ $win_dir\\trailvex.exe,0"
    [InstallLocation]="REG_SZ $win_dir"
    [UninstallString]="REG_SZ \"$win_dir\\uninstall.exe\""
    [QuietUninstallString]="REG_SZ \"$win_dir\\uninstall.exe\" /S"
    [NoModify]="REG_DWORD 0x1"
    [NoRepair]="REG_DWORD 0x1"
  )
  local name got
  for name in "${!values[@]}"; do
    got=$(entry_value "$name")
    [ "$got" = "${values[$name]}" ] || fail "$name is '$got', not '${values[$name]}'"
  done
  # EstimatedSize: kilobytes, as much as the files take.
  got=$(entry_value EstimatedSize)
  [[ "$got" =~ ^REG_DWORD\ 0x([0-9a-f]+)$ ]] || fail "EstimatedSize is '$got'"
  local kb=$((16#${BASH_REMATCH[1]})) files_kb
  files_kb=$(($(du -sb --apparent-size "$dir" | cut -f1) / 1024))
  [ "$kb" -ge $((files_kb * 9 / 10)) ] && [ "$kb" -le $((files_kb * 11 / 10 + 8)) ] ||
    fail "EstimatedSize is $kb KB for $files_kb KB of files"
  echo "uninstall entry: ${#values[@]} values as written, EstimatedSize $kb KB"

  ! running trailvex.exe || fail "a silent setup started the program without /RUN"

  # The shortcut's target, started as the shortcut starts it (no arguments): the app comes up.
  quiet_browser
  local data
  data=$(data_dir)
  wine "$target" >"$work/app.log" 2>&1 &
  local app=$!
  pids+=("$app")
  wait_started "$app" "$data/companion.json" 120
  running trailvex.exe || fail "Windows does not list trailvex.exe"
  [ "$(entry_value DisplayVersion)" = "REG_SZ $want" ] || fail "the app changed DisplayVersion"
  echo "the program starts from the shortcut's target and runs"

  # For officers: /D=<folder> as the last argument installs elsewhere, and /RUN starts it.
  end_programs
  wait_for 30 "the program did not end" not running trailvex.exe
  local elsewhere='C:\Games\TrailvexElsewhere'
  status=$(run_setup "$work/setup.exe" /S /RUN "/D=$elsewhere")
  [ "$status" -eq 0 ] || fail "the setup with /D= ended with status $status: $(cat "$work/setup.log")"
  local there
  there=$(winepath -u "$elsewhere" 2>/dev/null)
  cmp -s "$stage/trailvex.exe" "$there/trailvex.exe" || fail "/D= installed nothing in $elsewhere"
  [ "$(entry_value InstallLocation)" = "REG_SZ $elsewhere" ] ||
    fail "after /D= InstallLocation is '$(entry_value InstallLocation)'"
  wait_for 60 "/RUN started nothing" running trailvex.exe
  echo "/S /RUN /D=$elsewhere: installed there and started"
}

# The setup of a newer build over a running copy: asked through its quit event, the old copy
# quits, the files are replaced, the new copy starts (the setup had found one running), and the
# data folder and its settings stay. Then a copy that cannot answer (one that holds the lock
# but has no quit event, as an older program would): the setup asks for 30 s and stops with
# status 2, changing nothing.
setup_upgrade() {
  fresh_install_state
  make_setup "$stage" "$work/setup.exe"
  next_stage
  local newer="$work/next-stage" app
  app=$(app_in_stage)
  make_setup "$newer" "$work/setup-next.exe"
  local next_stamp
  next_stamp=$(stamp_of "$newer")
  local status
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the first setup ended with status $status"
  local dir data
  dir=$(install_dir)
  data=$(data_dir)
  rm -rf "$data"
  mkdir -p "$data/backups"
  cat >"$data/companion.json" <<JSON
{"source": "", "game": null, "packages": [], "skipped_signin": true, "autostart_set": true,
 "sharing": false}
JSON
  printf 'TrailvexRecords = {}\n' >"$data/backups/Trailvex 2026-12-01 09-30-00.000.lua"
  cp -r "$data" "$work/data-before"
  timeout 60 wine "$wintool" remember "$SESSION_TARGET" '{"token": "upgrade-test-token"}' ||
    fail "no session could be stored"
  undo+=("timeout 60 wine '$wintool' forget '$SESSION_TARGET'")
  wine "$dir/trailvex.exe" --background >"$work/app.log" 2>&1 &
  local first=$!
  pids+=("$first")
  sleep 1
  wait_for 60 "the installed program did not come up" running trailvex.exe
  sleep 3
  alive "$first" || fail "the installed program ended by itself"

  local since=$SECONDS
  status=$(run_setup "$work/setup-next.exe" /S)
  [ "$status" -eq 0 ] || fail "the setup over the running copy ended with status $status: $(cat "$work/setup.log")"
  echo "the setup over the running copy took $((SECONDS - since)) s"
  wait_for 30 "the old copy did not quit" not alive "$first"
  local next_app="versions/${next_stamp% *}/trailvex.exe"
  cmp -s "$dir/$next_app" "$next_exe" || fail "the program was not replaced"
  [ "$(head -1 "$dir/versions/current" | tr -d '\r')" = "${next_stamp% *}" ] ||
    fail "current names $(cat "$dir/versions/current")"
  wait_for 60 "the new copy was not started" running trailvex.exe
  sleep 3
  local procs
  procs=$(timeout 60 winedbg --command "info proc" 2>/dev/null | grep -ci "'trailvex.exe'")
  # The launcher waits beside the app it started: two processes of that name, one app.
  [ "$procs" -eq 2 ] || fail "$procs processes named trailvex.exe run after the upgrade, not the launcher and one app"
  if ls "$dir" | grep -q -E '\.(old|new)\.exe'; then fail "a swap was left: $(ls "$dir")"; fi
  [ "$(entry_value DisplayVersion)" = "REG_SZ $(display_version ${next_stamp% *} ${next_stamp#* })" ] ||
    fail "DisplayVersion is '$(entry_value DisplayVersion)' after the upgrade"
  grep -q '"skipped_signin": true' "$data/companion.json" && grep -q '"sharing": false' "$data/companion.json" ||
    fail "the settings were not kept: $(cat "$data/companion.json")"
  cmp -s "$work/data-before/backups/Trailvex 2026-12-01 09-30-00.000.lua" \
    "$data/backups/Trailvex 2026-12-01 09-30-00.000.lua" || fail "the backups were not kept"
  timeout 60 wine "$wintool" credential "$SESSION_TARGET" upgrade-test-token ||
    fail "the sign-in was not kept"
  echo "the old copy quit, the new one runs ($(entry_value DisplayVersion)); settings, backups and sign-in kept"

  end_programs
  wait_for 30 "the program did not end" not running trailvex.exe
  wine "$wintool" hold-lock >/dev/null 2>&1 &
  local holder=$!
  pids+=("$holder")
  wait_for 30 "the lock holder did not start" running wintool.exe
  since=$SECONDS
  status=$(run_setup "$work/setup-next.exe" /S)
  [ "$status" -eq 2 ] || fail "the setup beside a copy that cannot quit ended with status $status"
  cmp -s "$dir/$next_app" "$next_exe" || fail "the setup changed the program although it stopped"
  alive "$holder" || fail "the copy that could not answer was ended"
  ! running trailvex.exe || fail "the setup that stopped started the program"
  echo "a copy that cannot answer: status 2 after $((SECONDS - since)) s, nothing changed, nothing started"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  end_programs
  wait_for 30 "the lock holder did not end" not running wintool.exe

  # Two silent setups at once: the second waits for the first's lock; neither starts the
  # program, as none was running.
  local one two s1=0 s2=0
  timeout -k 10 240 wine "$work/setup-next.exe" /S >"$work/setup1.log" 2>&1 &
  one=$!
  timeout -k 10 240 wine "$work/setup-next.exe" /S >"$work/setup2.log" 2>&1 &
  two=$!
  wait "$one" || s1=$?
  wait "$two" || s2=$?
  [ "$s1" -eq 0 ] && [ "$s2" -eq 0 ] || fail "two setups at once ended with status $s1 and $s2"
  sleep 2
  ! running trailvex.exe || fail "two setups at once left the program running"
  cmp -s "$dir/$next_app" "$next_exe" || fail "two setups at once left another program"
  echo "two silent setups at once: both status 0, nothing started"

  # The older setup over the newer install: /S refuses with status 3 and changes nothing;
  # with /DOWNGRADE it installs the older build.
  cp "$dir/versions/current" "$work/current-before"
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 3 ] || fail "the older setup over the newer install ended with status $status"
  cmp -s "$dir/versions/current" "$work/current-before" || fail "the refused setup changed current"
  [ ! -e "$dir/versions/$build_id.setup" ] || fail "the refused setup wrote files"
  ! running trailvex.exe || fail "the refused setup started the program"
  status=$(run_setup "$work/setup.exe" /S /DOWNGRADE)
  [ "$status" -eq 0 ] || fail "the older setup with /DOWNGRADE ended with status $status"
  [ "$(head -1 "$dir/versions/current" | tr -d '\r')" = "$build_id" ] ||
    fail "after /DOWNGRADE current names $(cat "$dir/versions/current")"
  [ "$(entry_value DisplayVersion)" = "REG_SZ $(display_version "$build_id" "$published")" ] ||
    fail "DisplayVersion is '$(entry_value DisplayVersion)' after /DOWNGRADE"
  echo "the older setup: status 3 under /S with nothing changed; /DOWNGRADE installs it"
}

# The app's own update from the installed folder; the entry then shows the new version.
setup_self_update() {
  fresh_install_state
  make_setup "$stage" "$work/setup.exe"
  local status
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the setup ended with status $status"
  [ "$(entry_value DisplayVersion)" = "REG_SZ $(display_version "$build_id" "$published")" ] ||
    fail "DisplayVersion is '$(entry_value DisplayVersion)' after the setup"
  update_in "$(install_dir)"
  local want
  want="REG_SZ $(display_version "$(sed -n 's/.*"build": "\([0-9a-f]*\)".*/\1/p' "$work/report.json")" "$next_published")"
  wait_for 60 "DisplayVersion did not follow the update" shows_version "$want"
  echo "the uninstall entry shows $(entry_value DisplayVersion)"
  # The uninstaller names the version installed now, the update's, not the setup's.
  end_programs
  wine "$(install_dir)/uninstall.exe" >"$work/uninstall-shown.log" 2>&1 &
  pids+=("$!")
  local page
  page=$(timeout 120 wine "$wintool" texts "Trailvex Uninstall" | tr -d '\r') ||
    fail "the uninstaller showed no window"
  timeout 60 wine taskkill /F /IM Un.exe >/dev/null 2>&1 || true
  [[ "$page" == *"Trailvex ${want#REG_SZ } will be removed"* ]] || fail "the uninstaller says:
$page"
  [[ "$page" != *"($build_id)"* ]] || fail "the uninstaller names the setup's version:
$page"
  [[ "$page" == *"picture"* ]] || fail "the uninstaller shows no logo:
$page"
  echo "the uninstaller names ${want#REG_SZ }"
}

# The setup of a newer build over an installed one, ended as a kill ends it before each of its
# file operations in turn (a setup made with --step-hook ends itself there): after each, the
# launcher starts a whole program, the old build or the new one, the launcher, the uninstaller
# and `current` are each whole, the old or the new; and the setup run again finishes.
setup_killed() {
  fresh_install_state
  make_setup "$stage" "$work/setup.exe"
  next_stage
  make_setup "$work/next-stage" "$work/setup-killed.exe" --step-hook
  local next_id status
  next_id=$(stamp_of "$work/next-stage")
  next_id=${next_id% *}
  local dir
  dir=$(install_dir)
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the first setup ended with status $status"
  rm -rf "$work/installed-before"
  cp -a "$dir" "$work/installed-before"
  # Once through without a kill: the new uninstaller, and the new build started.
  status=$(run_setup "$work/setup-killed.exe" /S)
  [ "$status" -eq 0 ] || fail "the setup with its steps counted ended with status $status"
  cp "$dir/uninstall.exe" "$work/uninstall-new.exe"
  started_build() {
    rm -f "$work/report.json"
    timeout -k 10 120 wine "$dir/trailvex.exe" --selftest "$(winpath "$work/report.json")" \
      >"$work/start.log" 2>&1 || return 1
    sed -n 's/^{"build": {"build": "\([0-9a-f]*\)".*/\1/p' "$work/report.json"
  }
  [ "$(started_build)" = "$next_id" ] || fail "the setup without a kill did not install $next_id"

  local k=1 now seen=""
  while :; do
    [ "$k" -le 60 ] || fail "the setup was never let through"
    rm -rf "$dir"
    cp -a "$work/installed-before" "$dir"
    status=0
    TRAILVEX_SETUP_KILL_AT=$k timeout -k 10 240 wine "$work/setup-killed.exe" /S \
      >"$work/setup.log" 2>&1 || status=$?
    now=$(started_build) || fail "killed before step $k: the launcher started nothing: $(cat "$work/start.log")"
    [ "$now" = "$build_id" ] || [ "$now" = "$next_id" ] || fail "killed before step $k: started '$now'"
    cmp -s "$dir/trailvex.exe" "$stage/trailvex.exe" || cmp -s "$dir/trailvex.exe" "$work/next-stage/trailvex.exe" ||
      fail "killed before step $k: the launcher is neither the old nor the new one"
    cmp -s "$dir/uninstall.exe" "$work/installed-before/uninstall.exe" ||
      cmp -s "$dir/uninstall.exe" "$work/uninstall-new.exe" ||
      fail "killed before step $k: the uninstaller is neither the old nor the new one"
    case "$(head -1 "$dir/versions/current" | tr -d '\r')" in
      "$build_id" | "$next_id") ;;
      *) fail "killed before step $k: current holds '$(cat "$dir/versions/current")'" ;;
    esac
    seen+=" $k:$now"
    [ "$status" -ne 0 ] || break
    [ "$status" -eq 86 ] || fail "the setup killed before step $k ended with status $status: $(cat "$work/setup.log")"
    # Every third kill, the setup run again (as the player would) finishes the install.
    if [ $((k % 3)) -eq 0 ]; then
      status=$(run_setup "$work/setup-killed.exe" /S)
      [ "$status" -eq 0 ] || fail "the setup run again after a kill before step $k ended with status $status"
      [ "$(started_build)" = "$next_id" ] || fail "after a kill before step $k, the setup run again did not install $next_id"
      [ -z "$(ls "$dir/versions" | grep -v -x -e current -e "$build_id" -e "$next_id")" ] ||
        fail "after a kill before step $k and a setup run again, versions holds: $(ls "$dir/versions")"
    fi
    k=$((k + 1))
  done
  [ "$now" = "$next_id" ] || fail "the setup that ran through left $now"
  echo "killed before each of $((k - 1)) steps, the build started:$seen"
}

# The uninstaller, as "Installed apps" runs it silently (QuietUninstallString): a running copy
# quits; the program, the shortcut, the Run value and the entry go; the game folder stays, and
# so do the data folder and the stored session. With /REMOVEDATA those go too.
setup_uninstall() {
  fresh_install_state
  make_setup "$stage" "$work/setup.exe"
  local status
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the setup ended with status $status"
  local dir drive="$WINEPREFIX/drive_c" data
  dir=$(install_dir)
  data=$(data_dir)

  local game="$drive/Games/World of Warcraft/_retail_"
  rm -rf "$drive/Games"
  undo+=("rm -rf '$drive/Games'")
  mkdir -p "$game/Interface/AddOns/Trailvex" "$game/WTF/Account/A/SavedVariables"
  echo 'print("Trailvex")' >"$game/Interface/AddOns/Trailvex/core.lua"
  echo 'TrailvexRecords = {}' >"$game/WTF/Account/A/SavedVariables/Trailvex.lua"
  cp -r "$drive/Games" "$work/games-before"

  rm -rf "$data"
  mkdir -p "$data/backups"
  cat >"$data/companion.json" <<JSON
{"source": "", "game": "C:\\\\Games\\\\World of Warcraft\\\\_retail_", "packages": [],
 "skipped_signin": true, "autostart_set": false, "sharing": false}
JSON
  echo 'TrailvexRecords = {}' >"$data/backups/Trailvex 2026-12-01 09-30-00.000.lua"
  local secret='{"token": "uninstall-test-token"}'
  timeout 60 wine "$wintool" remember "$SESSION_TARGET" "$secret" || fail "no session could be stored"
  undo+=("timeout 60 wine '$wintool' forget '$SESSION_TARGET'")

  # The installed app runs and, at its first start, turns start at login on.
  wine "$dir/trailvex.exe" --background >"$work/app.log" 2>&1 &
  local app=$!
  pids+=("$app")
  wait_for 60 "the installed program did not turn start at login on" has_run_value
  echo "running; start at login: $(run_value)"

  local quiet
  quiet=$(entry_value QuietUninstallString)
  [[ "$quiet" =~ ^REG_SZ\ \"([^\"]+)\"\ /S$ ]] || fail "QuietUninstallString is '$quiet'"
  local uninstaller=${BASH_REMATCH[1]}
  run_uninstaller "$uninstaller" /S
  wait_for 30 "the running copy did not quit" not alive "$app"
  ! running trailvex.exe || fail "a copy still runs"
  [ ! -e "$dir" ] || fail "the program folder stayed: $(ls -A "$dir")"
  [ ! -e "$(shortcut_file)" ] || fail "the shortcut stayed"
  [ -z "$(run_value)" ] || fail "the Run value stayed: $(run_value)"
  ! entry_exists || fail "the uninstall entry stayed"
  # The app keeps its own state folder in the client it serves (the lock of its changes).
  diff -r -x .tolvane-companion "$work/games-before" "$drive/Games" >/dev/null || fail "the game folder changed"
  [ -s "$data/companion.json" ] && [ -s "$data/backups/Trailvex 2026-12-01 09-30-00.000.lua" ] ||
    fail "the data folder was not kept: $(ls -R "$data" 2>&1)"
  timeout 60 wine "$wintool" credential "$SESSION_TARGET" uninstall-test-token ||
    fail "the stored session was not kept"
  echo "/S: program, shortcut, Run value and entry gone; game folder, data and session kept"

  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the second setup ended with status $status"
  run_uninstaller "$(install_dir_win)\\uninstall.exe" /S /REMOVEDATA
  [ ! -e "$dir" ] || fail "the program folder stayed: $(ls -A "$dir")"
  ! entry_exists || fail "the uninstall entry stayed"
  [ ! -e "$data" ] || fail "the data folder stayed: $(ls -A "$data")"
  status=0
  timeout 60 wine "$wintool" credential "$SESSION_TARGET" uninstall-test-token || status=$?
  [ "$status" -eq 2 ] || fail "the stored session was not removed (status $status)"
  # The app keeps its own state folder in the client it serves (the lock of its changes).
  diff -r -x .tolvane-companion "$work/games-before" "$drive/Games" >/dev/null || fail "the game folder changed"
  echo "/S /REMOVEDATA: data folder and session gone too; the game folder kept"
}

# The README's steps for players, followed as a player clicks them: the setup started with no
# argument, "Install" on its first page, then "Finish" with "Start Trailvex" ticked: Trailvex
# is installed for the player alone, starts, and its first start hands its page to the browser.
# Then Settings > Apps > Uninstall (the entry's UninstallString): "Uninstall", and the question
# about the player's data answered No keeps settings, backups and sign-in; answered Yes, after
# another install, removes them. The game folder is never touched. Last, a setup older than
# the install, started by the player, asks first; No changes nothing.
setup_player() {
  fresh_install_state
  quiet_browser
  # Made by a maker who names the publisher, as "For the maker" allows.
  make_setup "$stage" "$work/setup.exe" --publisher "Velkarn Officers"
  local dir data
  dir=$(install_dir)
  data=$(data_dir)
  rm -rf "$data"
  rm -f "$work/opened"
  wine "$work/setup.exe" >"$work/setup-shown.log" 2>&1 &
  local shown=$!
  pids+=("$shown")
  timeout 120 wine "$wintool" press "Trailvex Setup" "Install" || fail "the setup showed no Install button"
  local page
  wait_for 120 "the setup did not reach its last page" eval \
    "timeout 120 wine '$wintool' texts 'Trailvex Setup' | grep -q 'Start Trailvex'"
  page=$(timeout 120 wine "$wintool" texts "Trailvex Setup" | tr -d '\r')
  [[ "$page" == *"Trailvex is installed"* ]] || fail "the last page says:
$page"
  timeout 120 wine "$wintool" press "Trailvex Setup" "Finish" || fail "the last page has no Finish button"
  wait_for 60 "the setup did not end after Finish" not alive "$shown"
  [ -s "$dir/trailvex.exe" ] && [ -s "$dir/uninstall.exe" ] || fail "nothing was installed in $dir"
  [ -f "$(shortcut_file)" ] || fail "no Start-menu entry"
  entry_exists || fail "no entry in Installed apps"
  [ "$(entry_value Publisher)" = "REG_SZ Velkarn Officers" ] ||
    fail "the entry's Publisher is '$(entry_value Publisher)', not the one --publisher named"
  wait_for 60 "Start Trailvex on the last page started nothing" running trailvex.exe
  wait_for 60 "the first start wrote no settings" test -s "$data/companion.json"
  wait_for 60 "the first start did not hand its page to the browser" grep -q '/launch/' "$work/opened"
  grep -q '^http://127\.0\.0\.1:[0-9]*/launch/' "$work/opened" || fail "the browser was given: $(cat "$work/opened")"
  wait_for 60 "the first start did not turn start with Windows on" has_run_value
  echo "Install, then Finish with Start Trailvex ticked: installed in $(install_dir_win), started, its page handed to the browser, start with Windows on"

  # The player's data beside it, and a game folder the uninstaller must not touch.
  local drive="$WINEPREFIX/drive_c" game
  game="$drive/Games/World of Warcraft/_retail_"
  rm -rf "$drive/Games"
  undo+=("rm -rf '$drive/Games'")
  mkdir -p "$game/Interface/AddOns/Trailvex" "$game/WTF/Account/A/SavedVariables"
  echo 'print("Trailvex")' >"$game/Interface/AddOns/Trailvex/core.lua"
  echo 'TrailvexRecords = {}' >"$game/WTF/Account/A/SavedVariables/Trailvex.lua"
  rm -rf "$work/games-before"
  cp -r "$drive/Games" "$work/games-before"
  mkdir -p "$data/backups"
  echo 'TrailvexRecords = {}' >"$data/backups/Trailvex 2026-12-01 09-30-00.000.lua"
  timeout 60 wine "$wintool" remember "$SESSION_TARGET" '{"token": "player-test-token"}' ||
    fail "no session could be stored"
  undo+=("timeout 60 wine '$wintool' forget '$SESSION_TARGET'")

  uninstall_by_hand() {  # <answer to the question about the player's data: Yes or No>
    local command
    command=$(entry_value UninstallString)
    [[ "$command" =~ ^REG_SZ\ \"([^\"]+)\"$ ]] || fail "UninstallString is '$command'"
    wine "${BASH_REMATCH[1]}" >"$work/uninstall.log" 2>&1 || fail "the uninstaller did not start"
    timeout 120 wine "$wintool" press "Trailvex Uninstall" "Uninstall" ||
      fail "the uninstaller showed no Uninstall button"
    timeout 120 wine "$wintool" press "Trailvex" "$1" ||
      fail "the uninstaller did not ask about the player's data"
    timeout 120 wine "$wintool" press "Trailvex Uninstall" "Finish" ||
      fail "the uninstaller's last page has no Finish button"
    wait_for 120 "the uninstaller did not finish" not running Un.exe
    ! running trailvex.exe || fail "Trailvex still runs after the uninstall"
    [ ! -e "$dir" ] || fail "the program folder stayed: $(ls -A "$dir")"
    [ ! -e "$(shortcut_file)" ] || fail "the Start-menu entry stayed"
    [ -z "$(run_value)" ] || fail "start with Windows stayed: $(run_value)"
    ! entry_exists || fail "the entry in Installed apps stayed"
    diff -r -x .tolvane-companion "$work/games-before" "$drive/Games" >/dev/null || fail "the game folder changed"
  }
  uninstall_by_hand No
  [ -s "$data/companion.json" ] && [ -s "$data/backups/Trailvex 2026-12-01 09-30-00.000.lua" ] ||
    fail "No did not keep the data folder: $(ls -R "$data" 2>&1)"
  timeout 60 wine "$wintool" credential "$SESSION_TARGET" player-test-token ||
    fail "No did not keep the sign-in"
  echo "Uninstall, No: Trailvex quit; program, Start-menu entry, start with Windows and entry gone; settings, backups and sign-in kept; game folder untouched"

  local status
  status=$(run_setup "$work/setup.exe" /S)
  [ "$status" -eq 0 ] || fail "the second setup ended with status $status"
  uninstall_by_hand Yes
  [ ! -e "$data" ] || fail "Yes left the data folder: $(ls -A "$data")"
  status=0
  timeout 60 wine "$wintool" credential "$SESSION_TARGET" player-test-token || status=$?
  [ "$status" -eq 2 ] || fail "Yes did not remove the sign-in (status $status)"
  echo "Uninstall, Yes: settings, backups and sign-in gone too; game folder untouched"

  # A setup older than the Trailvex installed asks before it moves the player back; No leaves
  # the newer install as it is and starts nothing.
  next_stage
  make_setup "$work/next-stage" "$work/setup-next.exe"
  status=$(run_setup "$work/setup-next.exe" /S)
  [ "$status" -eq 0 ] || fail "the newer setup ended with status $status"
  end_programs
  cp "$dir/versions/current" "$work/current-before"
  wine "$work/setup.exe" >"$work/setup-older.log" 2>&1 &
  local older=$!
  pids+=("$older")
  timeout 120 wine "$wintool" press "Trailvex" "No" || fail "the older setup did not ask"
  wait_for 60 "the older setup did not end after No" not alive "$older"
  cmp -s "$dir/versions/current" "$work/current-before" || fail "No still changed current"
  [ ! -e "$dir/versions/$build_id.setup" ] || fail "No still wrote files"
  ! running trailvex.exe || fail "No started the program"
  echo "an older setup over a newer install asks; No changes nothing"
}

# Signing with a throw-away certificate made here (a root and a code-signing certificate it
# issued): the programs, the setup and the uninstaller it installs all carry signatures that
# osslsigncode verifies against that root; a file changed after signing fails; a PKCS#12 with
# a password file signs as well; without a certificate nothing is signed and the script says so.
signing() {
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/setup installs it)"
  local certs="$work/certs"
  bash "$top/desktop/tests/windows/test-certificates.sh" "$certs" ||
    fail "the throw-away certificate could not be made"

  check() {  # <file>: osslsigncode's own verdict against the throw-away root
    osslsigncode verify -in "$1" -CAfile "$certs/root.pem" >"$work/verify.log" 2>&1
  }

  cp -r "$stage" "$work/signed"
  make_setup "$work/signed" "$work/setup-signed.exe" --sign-cert "$certs/chain.pem" \
    --sign-key "$certs/sign.key"
  grep -q 'signed and verified' "$work/make-setup.log" || fail "no signing was reported: $(cat "$work/make-setup.log")"
  local f signed=()
  while IFS= read -r -d '' f; do signed+=("$f"); done < <(find "$work/signed" -iname '*.exe' -print0)
  [ "${#signed[@]}" -ge 2 ] || fail "the stage holds ${#signed[@]} programs"
  for f in "${signed[@]}" "$work/setup-signed.exe"; do
    check "$f" || fail "$(basename "$f") does not verify: $(cat "$work/verify.log")"
  done
  echo "verified: $(for f in "${signed[@]}"; do basename "$f"; done | tr '\n' ' ')and the setup"

  # The uninstaller as the signed setup installs it, in a folder of its own.
  fresh_install_state
  local status
  status=$(run_setup "$work/setup-signed.exe" /S)
  [ "$status" -eq 0 ] || fail "the signed setup ended with status $status"
  local dir
  dir=$(install_dir)
  check "$dir/uninstall.exe" || fail "the installed uninstaller does not verify: $(cat "$work/verify.log")"
  check "$dir/trailvex.exe" || fail "the installed program does not verify"
  echo "verified: the installed uninstaller and program"

  # A byte changed after signing: refused, by osslsigncode and by the script's own check.
  cp "$work/setup-signed.exe" "$work/changed.exe"
  local size
  size=$(stat -c %s "$work/changed.exe")
  printf 'X' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
  ! check "$work/changed.exe" || fail "a setup changed after signing still verifies"
  grep -q -i 'mismatch' "$work/verify.log" || fail "the refusal does not name the digest: $(cat "$work/verify.log")"
  ! TRAILVEX_SIGN_CERT="$certs/chain.pem" TRAILVEX_SIGN_KEY="$certs/sign.key" \
    bash "$top/scripts/windows-sign" verify "$work/changed.exe" 2>/dev/null ||
    fail "windows-sign passed a changed file"
  echo "a setup changed after signing fails verification"

  # PKCS#12 and a password file.
  cp -r "$stage" "$work/signed-p12"
  make_setup "$work/signed-p12" "$work/setup-p12.exe" --sign-pkcs12 "$certs/sign.p12" \
    --sign-password-file "$certs/password"
  check "$work/setup-p12.exe" || fail "the setup signed from PKCS#12 does not verify"
  check "$work/signed-p12/trailvex.exe" || fail "the program signed from PKCS#12 does not verify"
  ! grep -q 'throw-away password' "$work/make-setup.log" || fail "the password was shown"
  echo "a PKCS#12 with a password file signs as well"

  # No certificate: unsigned, and said so.
  cp -r "$stage" "$work/unsigned"
  make_setup "$work/unsigned" "$work/setup-unsigned.exe"
  grep -q 'NOT signed' "$work/make-setup.log" || fail "the script did not say it did not sign"
  ! check "$work/setup-unsigned.exe" || fail "an unsigned setup verifies"
  cmp -s "$work/unsigned/trailvex.exe" "$stage/trailvex.exe" || fail "the program changed"
  echo "without a certificate: unsigned, and the script says so"
}

case "$case_name" in
  selftest) selftest ;;
  selftest-fails) selftest_fails ;;
  resources) resources ;;
  single-instance) single_instance ;;
  publish) publish ;;
  self-update) self_update ;;
  end-to-end) end_to_end ;;
  setup-install) setup_install ;;
  setup-upgrade) setup_upgrade ;;
  setup-killed) setup_killed ;;
  setup-self-update) setup_self_update ;;
  setup-uninstall) setup_uninstall ;;
  setup-player) setup_player ;;
  signing) signing ;;
  *) fail "unknown case $case_name" ;;
esac
