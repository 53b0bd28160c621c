#!/usr/bin/env bash
# list_files and search on the "src" corpus against git status and git grep,
# and storage_stats / run_gc on a folder with 100 versions. By hand only.
#
#   bench/history.sh [WORKDIR]        (default /tmp/zorvane-bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="$root/build/zorvane-cli"
work="${1:-/tmp/zorvane-bench}"
data="$work/src"
[ -d "$data" ] || python3 "$root/bench/corpus.py" src "$data"
export XDG_DATA_HOME="$work/xdg-history" GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b
rm -rf "$XDG_DATA_HOME" "$data/.zorvane" "$data/.git"
"$cli" call add_repo "{\"path\":\"$data\",\"name\":\"src\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
id=$("$cli" call list_repos | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
git -C "$data" init -q && echo .zorvane >>"$data/.git/info/exclude" && git -C "$data" add -A && git -C "$data" commit -qm c

median() {  # median of 3 runs of a command, in seconds
  for r in 1 2 3; do /usr/bin/time -f "%e" -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; done | sort -n | sed -n 2p
}
printf "list_files (30,000 files)      %s s   git status %s s\n" \
  "$(median "$cli" call list_files "{\"repoId\":\"$id\"}")" "$(median git -C "$data" status --porcelain)"
printf "search content 'return a'      %s s   git grep -i %s s\n" \
  "$(median "$cli" call search '{"query":"return a","repoId":null}')" "$(median git -C "$data" grep -i -c 'return a')"
printf "search rare word 'zzzz'        %s s   git grep -i %s s\n" \
  "$(median "$cli" call search '{"query":"zzzz","repoId":null}')" "$(median sh -c "git -C '$data' grep -i -c zzzz; true")"

# 100 versions: each changes 1% of the files.
for v in $(seq 2 100); do
  find "$data" \( -name .zorvane -o -name .git \) -prune -o -name '*.c' -print | sort | awk -v v="$v" 'NR % 100 == v % 100' |
    while read -r f; do echo "// v$v" >>"$f"; done
  "$cli" call take_snapshot "{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":false}" >/dev/null
done
printf "storage_stats (100 versions)   %s s\n" "$(median "$cli" call storage_stats)"
printf "run_gc (100 versions)          %s s\n" "$(median "$cli" call run_gc "{\"repoId\":\"$id\"}")"
"$cli" call storage_stats | python3 -c 'import json,sys; s=json.load(sys.stdin); print("  logical %.0f MB, physical %.0f MB, dedup %s%%" % (s["totalLogicalBytes"]/1e6, s["totalPhysicalBytes"]/1e6, s["dedupPct"]))'
