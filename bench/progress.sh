#!/usr/bin/env bash
# What showing progress costs: the first snapshot (`add_repo`) of the docs
# and src corpora (bench/corpus.py) through `zorvane-cli serve`, with no page
# listening ("none") and with one listening ("page": the event stream a
# page reads, held open by curl, so every progress event is encoded and
# sent), and through `zorvane-cli call` under a pseudo-terminal with its
# standard error piped ("piped": nobody listens) or on the terminal
# ("terminal": the command line subscribes and redraws its progress line;
# both under the same `script`, so only the listening differs). The four
# alternate run by run,
# each on a fresh copy of the history and a fresh data directory, after one
# run that is not counted (it fills the page cache). Prints every run's
# seconds, and of each mode the median, the middle half of the runs (first
# to third quartile) and the spread (lowest-highest).
#
#   bench/progress.sh CORPORA-DIR [RUNS]    (CORPORA-DIR/docs, CORPORA-DIR/src)
#
# Run it pinned, as the target machine has two cores:
#   taskset -c 6,7 bench/progress.sh /tmp/corpora 9
# (every process it starts inherits the pinning). Figures are quoted on the
# issue with the machine's load beside them. Pinned to two idle CPUs of the
# shared machine (load 8.1 falling to 2.9), 15 rounds, median (middle half):
#   docs  none 2.45 s (2.41-2.48)  page 2.47 s (2.43-2.59)
#         piped 2.50 s (2.43-2.54)  terminal 2.49 s (2.45-2.61)
#   src   none 3.52 s (3.45-3.62)  page 3.49 s (3.31-3.60)
#         piped 3.49 s (3.43-3.57)  terminal 3.57 s (3.38-3.59)
# with 15-22 progress events per run: listening costs nothing measurable.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${ZORVANE_CLI:-$root/build/zorvane-cli}"
corpora="$1"
runs="${2:-9}"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts `zorvane-cli serve` on a fresh data directory; sets url, token, port.
start_server() {
  rm -rf "$scratch/data" && mkdir -p "$scratch/data"
  rm -f "$scratch/serve.out"
  XDG_DATA_HOME="$scratch/data" "$cli" serve >"$scratch/serve.out" 2>/dev/null &
  server=$!
  pids+=("$server")
  until [ -s "$scratch/serve.out" ]; do sleep 0.05; done
  url="$(head -1 "$scratch/serve.out")"
  token="${url##*token=}"
  port="${url#http://127.0.0.1:}"
  port="${port%%/*}"
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

one_run() { # corpus mode → seconds
  local dir="$corpora/$1" mode="$2" args start end listener=""
  rm -rf "$dir/.zorvane"
  args="$(printf '{"path":"%s","name":"","autoSnapshot":false,"extraGlobs":[]}' "$dir")"
  if [ "$mode" = terminal ] || [ "$mode" = piped ]; then
    rm -rf "$scratch/data" && mkdir -p "$scratch/data"
    start="$(date +%s.%N)"
    local command
    command="$(printf '%q ' "$cli" call add_repo "$args")"
    [ "$mode" = terminal ] || command+=" 2>$(printf '%q' "$scratch/err")"
    XDG_DATA_HOME="$scratch/data" script -qfec "$command" /dev/null >/dev/null
    end="$(date +%s.%N)"
    printf "%.3f\n" "$(echo "$end - $start" | bc)"
    return
  fi
  start_server
  if [ "$mode" = page ]; then
    rm -f "$scratch/events.head" "$scratch/events.txt"
    curl -sN -H "X-Zorvane-Token: $token" -D "$scratch/events.head" \
      "http://127.0.0.1:$port/api/events" >"$scratch/events.txt" &
    listener=$!
    pids+=("$listener")
    until grep -q '^HTTP/1.1 200' "$scratch/events.head" 2>/dev/null; do sleep 0.05; done
  fi
  start="$(date +%s.%N)"
  curl -s -H "X-Zorvane-Token: $token" -H 'Content-Type: application/json' --data "$args" \
    "http://127.0.0.1:$port/api/invoke/add_repo" >"$scratch/answer.json"
  end="$(date +%s.%N)"
  grep -q '"ok":true' "$scratch/answer.json" || { echo "add_repo failed: $(cat "$scratch/answer.json")" >&2; exit 1; }
  if [ -n "$listener" ]; then
    # The page heard the run: its progress and its end.
    grep -q '"state":"done"' "$scratch/events.txt" || { echo "the listener heard no progress" >&2; exit 1; }
    echo "$(grep -c '"state":"running"' "$scratch/events.txt")" >>"$scratch/heard"
    stop "$listener"
  fi
  stop "$server"
  printf "%.3f\n" "$(echo "$end - $start" | bc)"
}

summary() { # FILE → "median M s, middle half Q1-Q3 s, spread LO-HI s"
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    printf "median %.2f s, middle half %.2f-%.2f s, spread %.2f-%.2f s", v[int((NR + 1) / 2)],
      v[int((NR + 3) / 4)], v[int((3 * NR + 1) / 4)], v[1], v[NR] }'
}

modes=(none page piped terminal)
echo "load before: $(cat /proc/loadavg); CPUs allowed: $(taskset -pc $$ | awk '{print $NF}')"
for corpus in docs src; do
  one_run "$corpus" none >/dev/null # fills the page cache; not counted
  : >"$scratch/heard"
  for m in "${modes[@]}"; do : >"$scratch/$m"; done
  for ((i = 0; i < runs; i++)); do
    # Each round in another order, so no mode always follows the same one.
    for ((k = 0; k < ${#modes[@]}; k++)); do
      m="${modes[$(((i + k) % ${#modes[@]}))]}"
      one_run "$corpus" "$m" >>"$scratch/$m"
    done
  done
  for m in "${modes[@]}"; do
    printf '%s %-8s %s-> %s\n' "$corpus" "$m" "$(tr '\n' ' ' <"$scratch/$m")" "$(summary "$scratch/$m")"
  done
  echo "$corpus: the page heard $(tr '\n' ' ' <"$scratch/heard")progress events per run"
  rm -rf "$corpora/$corpus/.zorvane"
done
echo "load after: $(cat /proc/loadavg)"
