#!/usr/bin/env bash
# Times Zorvane against what a user would otherwise run on the same data, in
# one run, on a warm cache. By hand only; never part of CI.
#
#   bench/run.sh [WORKDIR]        (default /tmp/zorvane-bench)
#
# Needs: a build (scripts/build), python3, and for the comparisons
#   scripts/install-deps --bench
# Prints, per corpus, the median of 3 runs in seconds and the peak memory
# (max RSS) of each operation, then store sizes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/zorvane-cli"
work="${1:-/tmp/zorvane-bench}"
. "$root/bench/common.sh"
runs=3
export XDG_DATA_HOME="$work/xdg" RESTIC_PASSWORD=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b

# measure LABEL CMD… : one run; appends "seconds maxrss_kb" to $work/t.LABEL
measure() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/t.tmp" "$@" >/dev/null 2>"$work/err.tmp" || {
    echo "failed: $*" >&2; cat "$work/err.tmp" >&2; exit 1; }
  cat "$work/t.tmp" >>"$work/t.$label"
}
# report LABEL: median seconds and the largest max RSS of the runs
report() {
  sort -n "$work/t.$1" | awk -v l="$1" '{ t[NR]=$1; if ($2>m) m=$2 }
    END { printf "  %-28s %8.3f s  %7.1f MB\n", l, t[int((NR+1)/2)], m/1024 }'
}
touch_percent() {  # change 1% of the files, different ones each round
  files_of "$1" | tr '\0' '\n' | sort | awk -v r="$2" 'NR % 100 == r' | while read -r f; do
    echo "changed $2" >>"$f"; done
}
touch_only_percent() {  # new times, same content, for 1% of the files
  files_of "$1" | tr '\0' '\n' | sort | awk -v r="$2" 'NR % 100 == r' | tr '\n' '\0' |
    xargs -0 touch
}

mkdir -p "$work"
for shape in docs src; do
  data="$work/$shape"
  [ -d "$data" ] || python3 "$root/bench/corpus.py" "$shape" "$data"
  rm -f "$work"/t.*
  files_of "$data" | xargs -0 cat >/dev/null  # warm the cache
  echo "== $shape: $(files_of "$data" | tr -cd '\0' | wc -c) files, $(du -sh --exclude=.zorvane --exclude=.git "$data" | cut -f1)"

  for r in $(seq $runs); do
    rm -rf "$data/.zorvane" "$XDG_DATA_HOME"
    measure "zorvane first" "$cli" call add_repo "{\"path\":\"$data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}"
  done
  store=$(find "$data/.zorvane/objects" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  id=$("$cli" call list_repos | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
  snap="{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":false}"
  for r in $(seq $runs); do measure "zorvane unchanged" "$cli" call take_snapshot "$snap"; done
  for r in $(seq $runs); do touch_percent "$data" "$r"; measure "zorvane 1% changed" "$cli" call take_snapshot "$snap"; done
  # Read again but nothing to store: the run flushes the file system once
  # before it records what it read (older than the racy margin by then).
  for r in $(seq $runs); do
    touch_only_percent "$data" "$((r + 20))"; sleep 3
    measure "zorvane 1% touched" "$cli" call take_snapshot "$snap"
  done

  for r in $(seq $runs); do
    rm -rf "$data/.git"; git -C "$data" init -q; echo .zorvane >>"$data/.git/info/exclude"
    measure "git add+commit first" sh -c "cd '$data' && git add -A && git commit -qm first"
  done
  for r in $(seq $runs); do measure "git add+commit unchanged" sh -c "cd '$data' && git add -A && (git diff --cached --quiet || git commit -qm x)"; done
  for r in $(seq $runs); do touch_percent "$data" "$((r + 10))"; measure "git add+commit 1% changed" sh -c "cd '$data' && git add -A && git commit -qm x"; done

  for r in $(seq $runs); do
    rm -rf "$work/restic"; restic init -q -r "$work/restic" >/dev/null
    measure "restic first" restic -q -r "$work/restic" backup "$data" --exclude .zorvane --exclude .git
  done
  for r in $(seq $runs); do measure "restic unchanged" restic -q -r "$work/restic" backup "$data" --exclude .zorvane --exclude .git; done

  for r in $(seq $runs); do
    rm -rf "$work/borg"; borg init -e none "$work/borg" >/dev/null 2>&1
    measure "borg first" borg create --compression zstd,3 -e "*/.zorvane" -e "*/.git" "$work/borg::a" "$data"
  done
  for r in $(seq $runs); do measure "borg unchanged" borg create --compression zstd,3 -e "*/.zorvane" -e "*/.git" "$work/borg::b$r" "$data"; done

  for r in $(seq $runs); do measure "sha256sum x2 cores" sh -c "cd '$data' && find . -type f -not -path './.zorvane/*' -not -path './.git/*' -print0 | xargs -0 -P2 -n 256 sha256sum"; done
  rm -rf "$work/zstd"
  for r in $(seq $runs); do
    rm -rf "$work/zstd"
    measure "zstd -3 per file x2 cores" sh -c "cd '$data' && find . -type f -not -path './.zorvane/*' -not -path './.git/*' -print0 | xargs -0 -P2 -n 256 zstd -3 -q -f --output-dir-mirror '$work/zstd'"
  done

  for label in "zorvane first" "zorvane unchanged" "zorvane 1% changed" "zorvane 1% touched" "git add+commit first" \
      "git add+commit unchanged" "git add+commit 1% changed" "restic first" "restic unchanged" \
      "borg first" "borg unchanged" "sha256sum x2 cores" "zstd -3 per file x2 cores"; do
    report "$label"
  done
  perfile=$(find "$work/zstd" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  awk -v a="$store" -v b="$perfile" 'BEGIN { printf "  store after the first snapshot %.1f MB, per-file zstd -3 %.1f MB, ratio %.4f\n", a/1e6, b/1e6, a/b }'
done

# One 2 GB file with includeLarge: memory must stay bounded.
big="$work/large"
rm -rf "$big" "$XDG_DATA_HOME"; mkdir -p "$big"
python3 -c "
import random; r = random.Random(3); b = r.randbytes(1 << 20)
with open('$big/huge.bin', 'wb') as f:
    for k in range(2048): f.write(r.randbytes(1 << 20) if k % 2 else b)"
rm -f "$work"/t.*
"$cli" call add_repo "{\"path\":\"$big\",\"name\":\"big\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
id=$("$cli" call list_repos | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
measure "2 GB file, includeLarge" "$cli" call take_snapshot "{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":true}"
echo "== large"
report "2 GB file, includeLarge"
