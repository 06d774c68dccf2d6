#!/usr/bin/env bash
# The Windows program itself under Wine: one case per call, run by CTest (label windows) in
# the Wine prefix that scripts/test-windows prepared (WINEPREFIX and friends come from there).
#   program_test.sh <case> <installed program folder> <source top> <build id> <published> <keys>
#                   <newer program> <its published time> <private key file> <wintool.exe>
#                   <native dev companion server>
# Cases: selftest, selftest-fails, single-instance, publish, self-update, end-to-end. Prints what
# it checks; status 0 = passed.
set -euo pipefail
case_name=$1 stage=$2 top=$3 build_id=$4 published=$5 keys=$6
next_exe=${7:-} next_published=${8:-} key_file=${9:-} wintool=${10:-} devserver=${11:-}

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
  for image in trailvex.exe Wow.exe; do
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

winpath() { winepath -w "$1" 2>/dev/null; }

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

# The program copied without its resource files: the self-test fails (status 1) and writes
# no report.
selftest_fails() {
  mkdir -p "$work/bare"
  cp "$stage/trailvex.exe" "$work/bare/"
  local status=0
  timeout -k 10 120 wine "$work/bare/trailvex.exe" --selftest "$(winpath "$work/report.json")" \
    || status=$?
  [ "$status" -eq 1 ] || fail "the self-test without its page ended with status $status, not 1"
  [ ! -e "$work/report.json" ] || fail "a report was written: $(cat "$work/report.json")"
  echo "no report, status 1"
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

  kill "$first"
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
  local tool="$stage/trailvex-publish.exe" status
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
}

# The app's own update: a newer signed build of the "companion" package, served over HTTP
# from this machine, is fetched by the running program, swapped in for trailvex.exe and
# started with --after-update; the new copy takes over and removes the old one's leftovers.
# The newer build is offered once: its manifest's time is its own stamp's.
self_update() {
  [ -f "$next_exe" ] && [ -f "$key_file" ] || fail "self-update needs the newer program and the key"
  command -v python3 >/dev/null || fail "python3 is missing (it serves the builds)"
  local tool="$stage/trailvex-publish.exe"
  cp -r "$stage" "$work/Trailvex"
  mkdir -p "$work/www/builds" "$work/app"
  cp "$next_exe" "$work/app/Trailvex.exe"
  cp "$key_file" "$work/key.pem"
  local key out
  key=$(timeout 120 wine "$tool" public-key "$(winpath "$work/key.pem")" | tr -d '\r')
  out=$(timeout 120 wine "$tool" build --key "$(winpath "$work/key.pem")" \
    --source "$(winpath "$work/www/builds")" --package companion --version next \
    --published "$next_published" --expires 2100-01-01T00:00:00Z --trust "$key" "$(winpath "$work/app/Trailvex.exe")" 2>&1) ||
    fail "publishing the newer build failed: $out"
  echo "${out//$'\r'/}"

  python3 -u -m http.server --bind 127.0.0.1 0 --directory "$work/www" >"$work/http.log" 2>&1 &
  pids+=("$!")
  local port="" t=0
  while [ -z "$port" ]; do
    port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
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
  wine "$work/Trailvex/trailvex.exe" --background >"$work/app.log" 2>&1 &
  local first=$!
  pids+=("$first")

  local since=$SECONDS
  wait_for 120 "the newer build was not swapped in" \
    cmp -s "$work/Trailvex/trailvex.exe" "$work/app/Trailvex.exe"
  echo "the newer build is in place after about $((SECONDS - since)) s"
  # The old copy ends once it has started the new one, which takes over.
  wait_for 60 "the old copy did not end" not alive "$first"
  leftovers() { ls "$work/Trailvex/" | grep -q -E '\.(old|new)\.exe'; }
  wait_for 60 "leftovers (.old.exe, .new.exe) stayed" not leftovers
  running trailvex.exe || fail "no copy runs after the update"
  local procs
  procs=$(timeout 60 winedbg --command "info proc" 2>/dev/null | grep -ci "'trailvex.exe'")
  [ "$procs" -eq 1 ] || fail "$procs copies run after the update"
  echo "the new copy runs; the old one's leftovers are gone: $(ls "$work/Trailvex/" | tr '\n' ' ')"
  # Offered once: a few seconds on, the same build is in place and has not been fetched again.
  sleep 5
  cmp -s "$work/Trailvex/trailvex.exe" "$work/app/Trailvex.exe" || fail "the program changed again"
  local fetched
  fetched=$(grep -c 'GET /builds/companion/companion-' "$work/http.log" || true)
  [ "$fetched" -eq 1 ] || fail "the archive was fetched $fetched times: $(cat "$work/http.log")"
  timeout -k 10 120 wine "$work/Trailvex/trailvex.exe" --selftest "$(winpath "$work/report.json")" ||
    fail "the self-test of the new copy failed"
  grep -q "\"published\": \"$next_published\"" "$work/report.json" ||
    fail "the running copy is not the newer build: $(cat "$work/report.json")"
  echo "self-test of the new copy: $(cat "$work/report.json")"
}

# End to end, headless, against the dev companion server running natively on 127.0.0.1: a game
# client inside the prefix, found through the installer's InstallPath in the registry; the
# program started in the background with no sign-in, so its message (the page's stand-in) asks
# for one; yes, and the player's browser gets the server's sign-in page, which the test signs in
# through as a member. The member build installs; the game's records go up while a stand-in
# Wow.exe runs and leave the saved file once it ends; the session is in Credential Manager and in
# no file.
end_to_end() {
  [ -x "$devserver" ] || fail "no dev companion server at '$devserver'"
  # A copy left running would take the start below as a second one.
  end_programs
  ! running trailvex.exe || fail "a copy of the program runs already"
  [ -f "$wintool" ] && [ -f "$key_file" ] || fail "the end-to-end test needs wintool.exe and the key"
  command -v curl >/dev/null && command -v sqlite3 >/dev/null || fail "curl and sqlite3 are needed"
  local tool="$stage/trailvex-publish.exe" drive="$WINEPREFIX/drive_c"

  # The game, where no usual folder is: only the registry tells where it is.
  local root="$drive/Games/World of Warcraft" game
  game="$root/_classic_beta_"
  rm -rf "$drive/Games"
  undo+=("rm -rf '$drive/Games'")
  mkdir -p "$game/Interface/AddOns" "$game/WTF/Account/ACCOUNT/SavedVariables"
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
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >"%s.tmp" && mv "%s.tmp" "%s"\n' \
    "$work/opened" "$work/opened" "$work/opened" >"$work/bin/browser"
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
{"source": "$url/builds", "server": "$url", "game": null, "autostart_set": true}
JSON

  # The game runs, and the stand-in tasklist says so.
  cp "$wintool" "$game/Wow.exe"
  wine "$game/Wow.exe" >/dev/null 2>&1 &
  local wow=$!
  pids+=("$wow")
  wait_for 60 "tasklist does not list Wow.exe" \
    sh -c "timeout 60 wine C:\\\\windows\\\\system32\\\\tasklist.exe /FO CSV /NH 2>/dev/null | grep -q '^\"Wow.exe\",'"

  wine "$stage/trailvex.exe" --background >"$work/app.log" 2>&1 &
  local app=$!
  pids+=("$app")

  # No sign-in yet: the message asks for one; yes opens the browser at the server's page.
  wait_for 120 "no message asked for a sign-in" timeout 60 wine "$wintool" press Trailvex yes
  wait_for 60 "no browser was opened" test -s "$work/opened"
  local address
  address=$(head -1 "$work/opened")
  [[ "$address" == "http://127.0.0.1:"*"/start/"* ]] || fail "the browser was sent to '$address'"
  echo "browser sent to the program's own sign-in link"

  # The browser's part, as the player's: the link's redirect to the server's page, the member's
  # link, the redirect, the app's callback.
  local page link finish callback
  page=$(curl -fsSL --max-time 60 "$address") || fail "the sign-in page did not load"
  link=$(grep -o 'href="/auth/discord/finish[^"]*as=member[^"]*"' <<<"$page" | head -1)
  [ -n "$link" ] || fail "no member's link on the sign-in page"
  link=$(sed -e 's/^href="//' -e 's/"$//' -e 's/&amp;/\&/g' <<<"$link")
  finish=$(curl -sS --max-time 60 -o /dev/null -w '%{http_code} %{redirect_url}' "$url$link")
  [[ "$finish" == "302 http://127.0.0.1:"* ]] || fail "the sign-in ended with '$finish'"
  callback=${finish#302 }
  curl -fsS --max-time 60 -o /dev/null "$callback" || fail "the program's callback did not answer"
  local token=${callback#*token=}
  token=${token%%&*}
  [ "${#token}" -ge 16 ] || fail "no token in the callback"
  echo "signed in through the program's callback"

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

  # The session is in Credential Manager, and the token in no file and not in the output.
  local status=0
  timeout 60 wine "$wintool" credential "$session" "$token" || status=$?
  [ "$status" -eq 0 ] || fail "Credential Manager does not hold the session (status $status)"
  if grep -r -l -F -- "$token" "$data" "$root" "$work/app.log" 2>/dev/null; then
    fail "the token was written in the clear"
  fi
  echo "the session is kept in Credential Manager and nowhere else"
}

case "$case_name" in
  selftest) selftest ;;
  selftest-fails) selftest_fails ;;
  single-instance) single_instance ;;
  publish) publish ;;
  self-update) self_update ;;
  end-to-end) end_to_end ;;
  *) fail "unknown case $case_name" ;;
esac
