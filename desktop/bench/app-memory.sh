#!/usr/bin/env bash
# Memory and idle CPU of the running app, against the goals:
#   resident memory after the first pass, window hidden (--background): at most 30 MB
#   resident memory after the first pass, window shown (main + WebKit processes): at most 150 MB
#   CPU time over 60 s of idling, window shown and polling: under 0.5% of one core
#   CPU time over 60 s of idling, window hidden: under 0.05% of one core
#   the page in the player's browser, polled once a second as the page polls it (the tag of
#   the document it holds sent back, the images asked for once): the app's CPU time and
#   anonymous memory no more than the hidden app's, and the bytes of an unchanged answer
# and a soak of the controller (app_soak_bench): 10,000 state polls, 500 sign-ins started
# and cancelled, 500 sharing toggles and 1,000 update passes against the same server, with
# the thread count and Pss at its start and end (goal: threads back to the start, Pss growth
# under 5 MB).
# The app runs in a temporary home folder against a local companion server with an empty
# build source, so its first pass ends quickly and nothing of the player's is touched.
# Usage: desktop/bench/app-memory.sh [build folder] [idle seconds] [soak: polls sign-ins
#        toggles passes]
# Runs itself under scripts/with-session (Xvfb) when there is no display.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${TRAILVEX_IN_SESSION:-}" ]; then
  exec "$top/scripts/with-session" "$0" "$@"
fi
build=${1:-$top/build/bench}
idle=${2:-60}
soak_counts=("${@:3}")
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target trailvex trailvex-devserver app_soak_bench >/dev/null
app=$build/desktop/trailvex
devserver=$build/tools/devserver/trailvex-devserver

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/builds" "$work/game/_classic_beta_/Interface/AddOns"
"$devserver" --port 0 --builds "$work/builds" >"$work/devserver.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 1 100); do
  url=$(sed -n '1s/^listening on \(http:\/\/127\.0\.0\.1:[0-9]*\).*$/\1/p' "$work/devserver.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "app-memory: the companion server did not start" >&2; exit 1; }

# The app and every process below it (WebKit's web and network processes).
tree() {
  local pid=$1
  echo "$pid"
  for child in $(pgrep -P "$pid" 2>/dev/null); do tree "$child"; done
}
# Memory over the tree: the sum of Pss (shared pages split between the processes that map
# them, so WebKit's libraries count once in all) and, for reference, the plain sum of VmRSS.
pss_kb() {
  local total=0 kb
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
rss_kb() {
  local total=0 kb
  for p in $(tree "$1"); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
anon_kb() {  # anonymous memory of the app's own process
  awk '/^RssAnon:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0
}
cpu_ticks() {  # utime + stime over the tree (children already ended are not counted)
  local total=0 t
  for p in $(tree "$1"); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# Starts the app in a fresh home folder; waits for its first pass (the status stops saying
# it is checking: a fixed settle time, generous for a loaded machine).
start_app() {
  local home=$work/home-$1
  shift
  mkdir -p "$home/.tolvane-coach-app"
  printf '{\n "source": "%s/builds",\n "server": "%s",\n "game": "%s",\n "packages": ["tolvane-coach"],\n "skipped_signin": true,\n "autostart_set": true,\n "sharing": true%s\n}\n' \
    "$url" "$url" "$work/game/_classic_beta_" "${extra_settings:-}" >"$home/.tolvane-coach-app/companion.json"
  HOME=$home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= PATH="${app_path:-$PATH}" \
    "$app" "$@" >"$home.log" 2>&1 &
  pids+=($!)
  sleep 20
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$home.log" >&2; echo "app-memory: the app ended" >&2; exit 1; }
}

hz=$(getconf CLK_TCK)
# CPU share of one core over `idle` seconds, in per cent, for the tree of $1.
idle_cpu() {
  local t0 t1
  t0=$(cpu_ticks "$1")
  sleep "$idle"
  t1=$(cpu_ticks "$1")
  awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * d / hz / s}'
}

start_app hidden --background
hidden=$(pss_kb "${pids[-1]}"); hidden_rss=$(rss_kb "${pids[-1]}"); hidden_anon=$(anon_kb "${pids[-1]}")
hidden_cpu=$(idle_cpu "${pids[-1]}")
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

# The player's browser: the addresses the app opens are written to a file, and a poller asks
# for the state as the page does, once a second over a connection of its own each time.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
extra_settings=$',\n "page_in_browser": true' app_path="$work/bin:$PATH" start_app browser
browser_pid=${pids[-1]}
t0=$(cpu_ticks "$browser_pid")
polled=$(python3 - "$work/opened" "$idle" <<'PY'
import http.client, json, sys, time
import html, re
handed = open(sys.argv[1]).readline().strip()
# On Linux the browser is handed a private file that leads to the launch address.
if not handed.startswith("http"):
    handed = html.unescape(re.search(r'content="0;url=([^"]+)"', open(handed).read()).group(1))
host, path = handed[len("http://"):].split("/", 1)
connection = http.client.HTTPConnection(host, timeout=10)
connection.request("GET", "/" + path)
launched = connection.getresponse().read().decode()
session = re.search(r"setItem\('trailvex','([0-9a-f]{64})'\)", launched).group(1)
# One connection kept open, as the browser keeps one (a new one when the app closed it).
kept = [None]
def post(method, args):
    for attempt in (0, 1):
        if kept[0] is None:
            kept[0] = http.client.HTTPConnection(host, timeout=10)
        c = kept[0]
        try:
            c.request("POST", "/api/" + method, json.dumps(args),
                      {"Origin": "http://" + host, "X-Trailvex-Session": session,
                       "Content-Type": "application/json"})
            r = c.getresponse()
            body = r.read()
        except (http.client.HTTPException, OSError):
            c.close()
            kept[0] = None
            if attempt:
                raise
            continue
        if r.getheader("Connection", "").lower() == "close":
            c.close()
            kept[0] = None
        size = len(body) + sum(len(k) + len(v) + 4 for k, v in r.getheaders()) + 17
        return json.loads(body), size
tag, sizes = "", []
end = time.time() + float(sys.argv[2])
while time.time() < end:
    answer, size = post("state", [tag])
    if isinstance(answer, dict) and "tag" in answer:
        if "state" in answer:
            if not tag:
                for key in ("logo", "crest"):
                    post("image", [answer["state"][key]])
            tag = answer["tag"]
        else:
            sizes.append(size)
    else:
        sizes.append(size)  # an app that sends the whole document every time
    time.sleep(1)
print(len(sizes), max(sizes) if sizes else 0)
PY
)
t1=$(cpu_ticks "$browser_pid")
browser_cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * d / hz / s}')
browser_anon=$(anon_kb "$browser_pid")
kill "$browser_pid"; wait "$browser_pid" 2>/dev/null || true

start_app shown
shown=$(pss_kb "${pids[-1]}"); shown_rss=$(rss_kb "${pids[-1]}")
for p in $(tree "${pids[-1]}"); do
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  gl=$(grep -c 'libLLVM\|_dri\.so' "/proc/$p/maps" 2>/dev/null || true)
  printf '  shown, %-22s %6.1f MB Pss%s\n' "$(basename "$(tr '\0' ' ' <"/proc/$p/cmdline" | cut -d' ' -f1)")" \
    "$(awk -v k="$kb" 'BEGIN {print k / 1024}')" "$([ "${gl:-0}" -gt 0 ] && echo ' (maps the OpenGL driver)')"
done
cpu=$(idle_cpu "${pids[-1]}")
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

awk -v h="$hidden" -v s="$shown" -v hr="$hidden_rss" -v sr="$shown_rss" -v c="$cpu" -v hc="$hidden_cpu" -v idle="$idle" 'BEGIN {
  printf "resident memory (Pss), window hidden: %6.1f MB  (goal <= 30 MB,  %.2f of the goal; RSS sum %.1f MB)\n", h / 1024, h / 1024 / 30, hr / 1024
  printf "resident memory (Pss), window shown:  %6.1f MB  (goal <= 150 MB, %.2f of the goal; RSS sum %.1f MB)\n", s / 1024, s / 1024 / 150, sr / 1024
  printf "idle CPU over %d s, shown:             %6.3f %%  (goal < 0.5%% of one core, %.2f of the goal)\n", idle, c, c / 0.5
  printf "idle CPU over %d s, hidden:            %6.3f %%  (goal < 0.05%% of one core, %.2f of the goal)\n", idle, hc, hc / 0.05
}'
read -r polls answer_bytes <<<"$polled"
awk -v bc="$browser_cpu" -v hc="$hidden_cpu" -v ba="$browser_anon" -v ha="$hidden_anon" -v n="$polls" -v b="$answer_bytes" -v idle="$idle" 'BEGIN {
  printf "page in the browser, %d polls over %d s (largest unchanged answer %d B, goal <= 4096 B):\n", n, idle, b
  printf "  app CPU:              %6.3f %%, hidden %6.3f %%, ratio %s (goal: no dearer than hidden)\n", bc, hc, (hc > 0 ? sprintf("%.2f", bc / hc) : "- (hidden used no tick)")
  printf "  app anonymous memory: %6.1f MB, hidden %6.1f MB, ratio %.2f\n", ba / 1024, ha / 1024, (ha > 0 ? ba / ha : 0)
}'
echo "soak of the controller against the same server:"
"$build/desktop/bench/app_soak_bench" "$url" "${soak_counts[@]}"
