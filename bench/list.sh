#!/usr/bin/env bash
# The file list against git status, side by side in one run, on a warm
# cache: `zorvane-cli call list_files` (a new process each time, as a script
# would run it) and `git status --porcelain` over the same folder, whose
# latest version and last commit both hold every file. By hand only; never
# part of CI.
#
#   bench/list.sh [WORKDIR] [BASELINE-CLI]
#
# WORKDIR (default /tmp/zorvane-bench) holds the corpora: docs and src as
# bench/corpus.py makes them, and real: files nobody here wrote, copied
# from /usr/share when WORKDIR/real is missing (REAL=DIR copies another
# tree). BASELINE-CLI is another build of zorvane-cli, timed in the same
# rounds over the same folder. Prints per corpus the median of $RUNS
# (default 25) runs in milliseconds with the quartiles and the ratio to
# git's median, the median CPU time (user + system, to the microsecond;
# steadier than the time when other work shares the cores) with its ratio,
# and the largest peak memory. The lists are timed as a list made again
# finds the folder: after one list has recorded which object directories
# are complete, which it does only for directories left alone for a few
# seconds. Run it pinned to the cores of the machine it stands for, e.g.
# `taskset -c 4,5 bench/list.sh` for two.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/zorvane-cli"
work="${1:-/tmp/zorvane-bench}"
baseline="${2:-}"
runs="${RUNS:-25}"
. "$root/bench/common.sh"
export XDG_DATA_HOME="$work/xdg-list"
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b

# median FILE COLUMN
median() { sort -n -k"$2" "$work/l.$1" | awk -v c="$2" '{ t[NR]=$c } END { print t[int((NR+1)/2)] }'; }
# report LABEL: median time (quartiles), peak memory, median CPU time (user +
# system), and the ratios of both medians to git's
report() {
  [ -f "$work/l.$1" ] || return 0
  local t c
  t=$(median "$1" 1); c=$(median "$1" 3)
  sort -n "$work/l.$1" | awk -v l="$1" -v t="$t" -v c="$c" -v gt="$(median git 1)" -v gc="$(median git 3)" \
    '{ a[NR]=$1; if ($2>m) m=$2 }
    END { printf "  %-10s %7.1f ms (%.1f–%.1f) %.2f× git   cpu %6.1f ms %.2f× git   %6.1f MB\n",
          l, t, a[int((NR+3)/4)], a[int((3*NR+3)/4)], t/gt, c, c/gc, m/1024 }'
}

mkdir -p "$work"
for shape in docs src real; do
  data="$work/$shape"
  make_corpus "$shape" "$data"
  rm -f "$work"/l.*
  rm -rf "$data/.zorvane" "$data/.git" "$XDG_DATA_HOME"
  "$cli" call add_repo "{\"path\":\"$data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
  id=$("$cli" call list_repos | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
  # Files written within two seconds of a snapshot are read again by the
  # next; this one records every file as it is.
  sleep 3
  "$cli" call take_snapshot "{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":true}" >/dev/null
  git -C "$data" init -q && echo .zorvane >>"$data/.git/info/exclude"
  (cd "$data" && git add -A && git commit -qm all && git status --porcelain) >/dev/null
  files_of "$data" | xargs -0 cat >/dev/null  # warm the cache
  args="{\"repoId\":\"$id\"}"
  "$cli" call list_files "$args" >/dev/null  # the counts' cache, as any later list finds it
  # The objects and Git's just written reach the disk first, so that their
  # writing back does not share the cores with the rounds; meanwhile the
  # object directories settle, and the next list records them.
  sync -f "$data"
  sleep 3
  "$cli" call list_files "$args" >/dev/null
  echo "== $shape: $(files_of "$data" | tr -cd '\0' | wc -c) files, $(du -sh --exclude=.zorvane --exclude=.git "$data" | cut -f1), list $("$cli" call list_files "$args" | wc -c) bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  commands=(zorvane "$cli" call list_files "$args")
  [ -n "$baseline" ] && commands+=(-- baseline "$baseline" call list_files "$args")
  commands+=(-- git git -C "$data" status --porcelain)
  python3 "$root/bench/rounds.py" "$runs" "$work/l." "${commands[@]}"
  report zorvane
  report baseline
  report git
  echo "   (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
done
