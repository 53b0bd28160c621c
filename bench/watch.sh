#!/usr/bin/env bash
# Resource use of `zorvane-cli watch` on the "src" corpus (~30,000 files):
# time and memory to have every directory watched, CPU while idle, and the
# number of snapshots a burst of 10,000 file events produces. By hand only.
#
#   bench/watch.sh [WORKDIR]      (default /tmp/zorvane-bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/zorvane-cli"
work="${1:-/tmp/zorvane-bench}"
data="$work/src"
[ -d "$data" ] || python3 "$root/bench/corpus.py" src "$data"
export XDG_DATA_HOME="$work/xdg-watch"
rm -rf "$XDG_DATA_HOME" "$data/.zorvane"
"$cli" call save_settings '{"settings":{"debounceSecs":2,"minIntervalSecs":0}}' >/dev/null
"$cli" call add_repo "{\"path\":\"$data\",\"name\":\"src\",\"autoSnapshot\":true,\"extraGlobs\":[]}" >/dev/null
dirs=$(find "$data" -type d | wc -l)

start=$(date +%s.%N)
"$cli" watch >"$work/watch.out" 2>"$work/watch.err" &
pid=$!
watches() { cat /proc/$pid/fdinfo/* 2>/dev/null | grep -c '^inotify wd:' || true; }
while [ "$(watches)" -lt "$dirs" ]; do sleep 0.02; done
ready=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
printf "directories watched: %s (+ the data directory) in %.2f s, RSS %.1f MB\n" \
  "$(watches)" "$(echo "$ready - $start" | bc)" "$(echo "$rss / 1024" | bc -l)"

ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
before=$(ticks); sleep 10; after=$(ticks)
echo "CPU while idle for 10 s: $((after - before)) clock ticks"

versions() { sqlite3 "$data/.zorvane/metadata.db" 'SELECT COUNT(*) FROM versions' 2>/dev/null ||
  python3 -c "import sqlite3;print(sqlite3.connect('$data/.zorvane/metadata.db').execute('SELECT COUNT(*) FROM versions').fetchone()[0])"; }
v0=$(versions)
{ find "$data" -name '*.c' -not -path '*/.zorvane/*' || true; } | head -10000 | while read -r f; do echo "// burst" >>"$f"; done
sleep 8
v1=$(versions)
echo "burst of 10,000 changed files: $((v1 - v0)) new version(s); log: $(cat "$work/watch.out")"
rss=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
printf "peak RSS of the daemon: %.1f MB\n" "$(echo "$rss / 1024" | bc -l)"
kill -TERM $pid; wait $pid; echo "exit code after SIGTERM: $?"
