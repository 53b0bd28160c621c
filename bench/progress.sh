#!/usr/bin/env bash
# What showing progress costs: the first snapshot (`zorvane-cli call
# add_repo`) of the docs and src corpora (bench/corpus.py), with nobody
# listening (standard error piped: the run publishes to no one) and with a
# listener (under a pseudo-terminal, where the command line subscribes to the
# progress events and redraws its line). Runs alternate, each on a fresh copy
# of the history; prints every run's seconds and the medians.
#
#   bench/progress.sh CORPORA-DIR [RUNS]    (CORPORA-DIR/docs, CORPORA-DIR/src)
#
# On the shared two-core machine (load 8-12 from other builds), 3 runs each,
# medians: docs 17.7 s without a listener, 15.1 s listening; src 20.1 s and
# 16.6 s. The spread between runs (12.5-17.8 s, 14.6-27.1 s) is far larger
# than any difference: the cost of progress is within the noise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${ZORVANE_CLI:-$root/build/zorvane-cli}"
corpora="$1"
runs="${2:-3}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

one_run() { # corpus mode → seconds
  local dir="$corpora/$1" mode="$2"
  rm -rf "$dir/.zorvane" "$scratch/data"
  mkdir -p "$scratch/data"
  local args
  args="$(printf '{"path":"%s","name":"","autoSnapshot":false,"extraGlobs":[]}' "$dir")"
  local start end
  start="$(date +%s.%N)"
  if [ "$mode" = listening ]; then
    XDG_DATA_HOME="$scratch/data" script -qfec "$(printf '%q ' "$cli" call add_repo "$args")" /dev/null >/dev/null
  else
    XDG_DATA_HOME="$scratch/data" "$cli" call add_repo "$args" >/dev/null 2>"$scratch/err"
  fi
  end="$(date +%s.%N)"
  echo "$end - $start" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for corpus in docs src; do
  : >"$scratch/quiet" && : >"$scratch/listening"
  for ((i = 0; i < runs; i++)); do
    one_run "$corpus" quiet >>"$scratch/quiet"
    one_run "$corpus" listening >>"$scratch/listening"
  done
  echo "$corpus: no listener $(tr '\n' ' ' <"$scratch/quiet")-> median $(median <"$scratch/quiet") s"
  echo "$corpus: listening   $(tr '\n' ' ' <"$scratch/listening")-> median $(median <"$scratch/listening") s"
  rm -rf "$corpora/$corpus/.zorvane"
done
