#!/usr/bin/env bash
# The desktop program's start-up time and idle cost, under a virtual X server
# with a stand-in tray (build/tests/desktop/tray_host). By hand only.
#
#   bench/desktop.sh [SECONDS]     (idle sampling time, default 30)
#
# Reports: start to the window mapped and to the interface painted (polled
# screenshots, about 0.1 s granularity); CPU while idle and memory (PSS and
# RSS summed over the program and its WebKit processes) with the window shown
# and with it hidden in the tray. One folder of 200 small files is registered
# so the page shows real content.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${DESKTOP_BENCH_INNER:-}" ]; then
  export DESKTOP_BENCH_INNER=1
  exec xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$@"
fi
secs="${1:-30}"
zorvane="$root/build/zorvane"
cli="$root/build/zorvane-cli"
tray_host="$root/build/tests/desktop/tray_host"
helper="$root/build/tests/desktop/x11_helper"
tmp="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" NO_AT_BRIDGE=1
mkdir -p "$HOME" "$tmp/folder"
for i in $(seq 1 200); do echo "line $i of file $i" >"$tmp/folder/file$i.txt"; done
"$cli" call add_repo "{\"path\":\"$tmp/folder\",\"name\":\"文档\",\"autoSnapshot\":true,\"extraGlobs\":[]}" >/dev/null
"$tray_host" watcher >/dev/null &
sleep 0.5

now() { date +%s.%N; }
start=$(now)
"$zorvane" >"$tmp/out" 2>"$tmp/err" &
pid=$!
window=""
deadline=$((SECONDS + 60))
until [ -n "$window" ]; do
  if [ $SECONDS -gt $deadline ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "no window; the program's standard error:" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main"' && window=$w
  done
  [ -n "$window" ] || sleep 0.02
done
mapped=$(now)
eval "$(xdotool getwindowgeometry --shell "$window")"
# The title bar (top) and the side bar (below it) in the interface's dark
# colour; an empty web view is white.
painted() {
  local strip
  strip="$(import -window root -crop "1x490+$((X + 40))+$((Y + 15))" -depth 8 txt:- 2>/dev/null)"
  grep -q '^0,0:.*#1E2433' <<<"$strip" && grep -q '^0,485:.*#1E2433' <<<"$strip"
}
deadline=$((SECONDS + 60))
until painted; do
  if [ $SECONDS -gt $deadline ]; then
    import -window root /tmp/desktop-bench-failed.png
    echo "the interface did not paint (/tmp/desktop-bench-failed.png)" >&2
    exit 1
  fi
done
shown=$(now)
printf "start -> window mapped: %.2f s; start -> interface painted: %.2f s\n" \
  "$(echo "$mapped - $start" | bc)" "$(echo "$shown - $start" | bc)"

# The program and every process below it (web and network processes, their
# sandbox helpers).
family() {
  local all=("$pid") frontier=("$pid") next p
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do next+=("$c"); done
    done
    all+=("${next[@]}")
    frontier=("${next[@]}")
  done
  echo "${all[@]}"
}
ticks() {
  local sum=0 p
  for p in $(family); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo $sum
}
memory() {
  local pss=0 rss=0 p
  for p in $(family); do
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
    rss=$((rss + $(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  printf "PSS %.0f MB, RSS %.0f MB (%d processes)" "$(echo "$pss / 1024" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(family | wc -w)"
  if [ -n "${DESKTOP_BENCH_DETAIL:-}" ]; then
    for p in $(family); do
      printf "\n    %-28s PSS %6d kB" "$(tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-28)" \
        "$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)"
    done
  fi
}
idle() {
  sleep 5 # let the page settle
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(ticks)
  sleep "$secs"
  after=$(ticks)
  printf "%s: idle CPU %.2f %% of one core over %s s; %s\n" "$1" \
    "$(echo "($after - $before) * 100 / $hz / $secs" | bc -l)" "$secs" "$(memory)"
}
idle "window shown"
"$helper" close "$window"
sleep 1
xwininfo -id "$window" | grep -q IsUnMapped || { echo "window did not hide" >&2; exit 1; }
idle "window hidden"
kill -TERM "$pid"
wait "$pid"
