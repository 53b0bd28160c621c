#!/usr/bin/env bash
# What a snapshot costs: the first snapshot, an unchanged one and one with
# 1% of the files changed, on the docs and src corpora and on real files
# nobody here wrote, against git add+commit, restic and borg (each when
# installed), on a warm and on a cold page cache; and list_files against git
# status. By hand only; never part of CI.
#
#   bench/changes.sh [WORKDIR] [BASELINE-CLI]
#
# WORKDIR defaults to /tmp/zorvane-bench; it holds the corpora: docs and src
# as bench/corpus.py makes them, and real, copied from /usr/share when
# WORKDIR/real is missing (REAL=DIR... copies other trees). BASELINE-CLI is
# another build of zorvane-cli (say, of main), timed the same way on the
# same folder, for figures before and after a change. CPUS=2,3 runs every
# timed command pinned to those processors (taskset), as on a two-core
# machine; SHAPES="docs src real" picks the corpora; COLD=0 leaves out the
# cold rounds. Cold figures need root:
# every file system cache is dropped (sync; /proc/sys/vm/drop_caches) before
# each cold run, which slows everything else on the machine for a moment.
# Needs a build (scripts/build), python3, git, GNU time; restic and borg are
# timed when installed (scripts/install-deps --bench).
# Prints the median of $RUNS (default 3) runs in seconds, the CPU time of
# that run as a share of one processor (200% = two busy cores), the largest
# peak memory (max RSS), and for first snapshots the ratio to restic's.
# The histories of earlier first snapshots are moved aside and removed only
# at the end: ext4 keeps freshly freed inodes from being reused for a while,
# so removing 30,000 objects just before a run would slow that run's object
# files down, which no user's first snapshot meets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/zorvane-cli"
work="${1:-/tmp/zorvane-bench}"
baseline="${2:-}"
runs="${RUNS:-3}"
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
. "$root/bench/common.sh"
trap 'rm -rf "$aside"' EXIT
export XDG_DATA_HOME="$work/xdg-changes" RESTIC_PASSWORD=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b
has() { command -v "$1" >/dev/null; }
temps=("warm")
if [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ] && [ "${COLD:-1}" != 0 ]; then temps+=("cold"); fi

# measure LABEL CMD… : one run; appends "milliseconds maxrss_kb cpu_ms" to
# $work/t.LABEL. On a cold round every cache is dropped first.
temp=warm
# Every run starts from a file system with nothing waiting to be written: a
# flush in one tool's run would otherwise write what the run before it left.
# A warm run finds the folder's files in the page cache: borg drops the pages
# of the files it reads (posix_fadvise), so whoever followed it would read
# from the disk.
measure() {
  local label="$1 ($temp)"; shift
  sync
  if [ "$temp" = cold ]; then echo 3 >/proc/sys/vm/drop_caches; else files_of "$data" | xargs -0 cat >/dev/null; fi
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M %U %S" -o "$work/t.tmp" "${pin[@]}" "$@" >/dev/null 2>"$work/err.tmp" || {
    echo "failed: $*" >&2; cat "$work/err.tmp" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(awk '{ printf "%d %d", $1, ($2 + $3) * 1000 }' "$work/t.tmp")" >>"$work/t.$label"
}
untimed() { "$@" >/dev/null 2>&1; }
# median LABEL: the median run's milliseconds
median() { sort -n "$work/t.$1" | awk '{ t[NR]=$1 } END { print t[int((NR+1)/2)] }'; }
# report LABEL [OTHER]: median seconds with that run's CPU share, the
# largest max RSS of the runs, and the ratio to OTHER's median
report() {
  [ -f "$work/t.$1" ] || return 0
  local ratio=""
  if [ -n "${2:-}" ] && [ -f "$work/t.$2" ]; then
    ratio=$(awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f× %s", a / b, "'"${2%% *}"'" }')
  fi
  sort -n "$work/t.$1" | awk -v l="$1" -v r="$ratio" '{ t[NR]=$1; c[NR]=$3; if ($2>m) m=$2 }
    END { i=int((NR+1)/2); printf "  %-40s %8.3f s  cpu %4.0f%%  %7.1f MB  %s\n", l, t[i] / 1000, c[i] * 100 / (t[i] ? t[i] : 1), m/1024, r }'
}
round=0
change_one_percent() {  # change_one_percent R: the same 1% of the files for every tool's run R
  round=$((round + 1))
  files_of "$data" | tr '\0' '\n' | sort | awk -v r="$1" 'NR % 100 == r' |
    while read -r f; do echo "changed $round" >>"$f"; done
}
snap_args() { echo "{\"repoId\":\"$1\",\"message\":\"\",\"includeLarge\":false}"; }

mkdir -p "$work"
for shape in ${SHAPES:-docs src real}; do
  data="$work/$shape"
  make_corpus "$shape" "$data"
  rm -f "$work"/t.*
  set_aside "$data/.zorvane"
  rm -rf "$data/.git" "$XDG_DATA_HOME" "$work/restic" "$work/borg"
  echo "== $shape: $(files_of "$data" | tr -cd '\0' | wc -c) files, $(du -sh --exclude=.zorvane --exclude=.git "$data" | cut -f1); load average $(cut -d' ' -f1-3 /proc/loadavg)"

  # The tools, each with its first run (not timed here) and its commands.
  tools=(zorvane)
  [ -n "$baseline" ] && tools+=(baseline)
  tools+=(git)
  has restic && tools+=(restic)
  has borg && tools+=(borg)
  first() {
    case $1 in
      zorvane) "$cli" call add_repo "{\"path\":\"$data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
               id=$("$cli" call list_repos | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])') ;;
      baseline) ;;  # shares the folder's history
      git) git -C "$data" init -q && echo .zorvane >>"$data/.git/info/exclude"
           (cd "$data" && git add -A && git commit -qm first) ;;
      restic) restic init -q -r "$work/restic" >/dev/null
              restic -q -r "$work/restic" backup "$data" --exclude .zorvane --exclude .git >/dev/null ;;
      borg) borg init -e none "$work/borg" >/dev/null 2>&1
            borg create --compression zstd,3 -e "*/.zorvane" -e "*/.git" "$work/borg::first" "$data" ;;
    esac
  }
  n=0
  snapshot() {  # snapshot TOOL LABEL, or TOOL alone: untimed
    n=$((n + 1))
    local run=(measure "${2:-}")
    [ -z "${2:-}" ] && run=(untimed)
    case $1 in
      zorvane) "${run[@]}" "$cli" call take_snapshot "$(snap_args "$id")" ;;
      baseline) "${run[@]}" "$baseline" call take_snapshot "$(snap_args "$id")" ;;
      git) "${run[@]}" sh -c "cd '$data' && git add -A && (git diff --cached --quiet || git commit -qm x)" ;;
      restic) "${run[@]}" restic -q -r "$work/restic" backup "$data" --exclude .zorvane --exclude .git ;;
      borg) "${run[@]}" borg create --compression zstd,3 -e "*/.zorvane" -e "*/.git" "$work/borg::a$n" "$data" ;;
    esac
  }
  for tool in "${tools[@]}"; do first "$tool"; done

  # The first snapshot of the folder, Zorvane before and after, restic and
  # borg into new repositories. Each round starts with another tool: the run
  # after a tool that wrote half a gigabyte is slower, whoever makes it.
  first_run() {
    case $1 in
      zorvane|baseline)
        local bin="$cli"
        [ "$1" = baseline ] && bin="$baseline"
        set_aside "$data/.zorvane"; rm -rf "$XDG_DATA_HOME"
        measure "$1 first" "$bin" call add_repo "{\"path\":\"$data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}" ;;
      restic)
        set_aside "$work/restic-first"; restic init -q -r "$work/restic-first" >/dev/null
        measure "restic first" restic -q -r "$work/restic-first" backup "$data" --exclude .zorvane --exclude .git ;;
      borg)
        set_aside "$work/borg-first"; borg init -e none "$work/borg-first" >/dev/null 2>&1
        measure "borg first" borg create --compression zstd,3 -e "*/.zorvane" -e "*/.git" "$work/borg-first::first" "$data" ;;
    esac
  }
  firsts=(zorvane)
  [ -n "$baseline" ] && firsts+=(baseline)
  has restic && firsts+=(restic)
  has borg && firsts+=(borg)
  for temp in "${temps[@]}"; do
    for r in $(seq "$runs"); do
      for k in "${!firsts[@]}"; do first_run "${firsts[$(( (k + r - 1) % ${#firsts[@]} ))]}"; done
    done
  done
  set_aside "$work/restic-first"; set_aside "$work/borg-first"
  set_aside "$data/.zorvane"; rm -rf "$XDG_DATA_HOME"
  first zorvane

  for temp in "${temps[@]}"; do
    for tool in "${tools[@]}"; do
      # Catch up with the changes made for the other tools; files changed
      # within two seconds of a snapshot are read again by the next one.
      sleep 3
      snapshot "$tool"
      for r in $(seq "$runs"); do snapshot "$tool" "$tool unchanged"; done
      for r in $(seq "$runs"); do change_one_percent "$r"; snapshot "$tool" "$tool 1% changed"; done
    done
  done

  # The file list of a folder whose latest snapshot has everything.
  sleep 3
  "$cli" call take_snapshot "$(snap_args "$id")" >/dev/null
  (cd "$data" && git add -A && git commit -qm last && git status --porcelain) >/dev/null
  for temp in "${temps[@]}"; do
    for r in $(seq "$runs"); do
      measure "zorvane list_files" "$cli" call list_files "{\"repoId\":\"$id\"}"
      [ -n "$baseline" ] && measure "baseline list_files" "$baseline" call list_files "{\"repoId\":\"$id\"}"
      measure "git status" git -C "$data" status --porcelain
    done
  done

  echo "   (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
  for temp in "${temps[@]}"; do
    report "zorvane first ($temp)" "restic first ($temp)"
    report "baseline first ($temp)" "restic first ($temp)"
    report "restic first ($temp)"
    report "borg first ($temp)" "restic first ($temp)"
    for what in unchanged "1% changed"; do
      for tool in "${tools[@]}"; do report "$tool $what ($temp)"; done
    done
    report "zorvane list_files ($temp)"
    report "baseline list_files ($temp)"
    report "git status ($temp)"
  done
done
