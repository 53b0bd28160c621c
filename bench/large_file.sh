#!/usr/bin/env bash
# Large files that change a little: Zorvane beside restic and borg, in one
# run. By hand only; never part of CI.
#
#   bench/large_file.sh [WORKDIR]       (default /tmp/zorvane-large)
#
# 1. The edit workload: a 24 MB text of Debian's copyright files, edited 10
#    times with a few lines inserted in the middle (bench/edit.py), a
#    snapshot after each: the total time of the 11 snapshots and the store's
#    size at the end.
# 2. First snapshots of the docs and src corpora (bench/corpus.py) and of a
#    corpus of large text files (6 × 48 MB), beside restic and borg and
#    beside BASE_CLI (a zorvane-cli built from another commit, e.g. main's)
#    when given; BASES="label=CLI label=CLI" names several (say, main and
#    the last commit before chunking): chunking must not slow them.
# 3. A 1 GB file stored as chunks, read back with read_file and rollback:
#    the peak memory (max RSS) of each.
#
# SECTIONS="edit first read" (the default) picks which of them run.
# CPUS=2,3 runs every timed command pinned to those processors (taskset), as
# on a two-core machine. Times are elapsed seconds with the CPU time (user +
# system) beside them, and for first snapshots its share of one processor.
# Needs: a build (scripts/build), python3, GNU time, restic and borgbackup
# (scripts/install-deps --bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${CLI:-$root/build/zorvane-cli}"
bases="${BASES:-}"
[ -n "${BASE_CLI:-}" ] && bases="base=$BASE_CLI $bases"
work="${1:-/tmp/zorvane-large}"
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
. "$root/bench/common.sh"
trap 'rm -rf "$aside"' EXIT
sections="${SECTIONS:-edit first read}"
wanted() { [[ " $sections " == *" $1 "* ]]; }
export RESTIC_PASSWORD=bench BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
mkdir -p "$work"

# clock CMD…: runs it, prints "seconds maxrss_kb cpu_seconds" (user + system:
# steadier than the elapsed time on a busy machine)
# Every run starts from a file system with nothing waiting to be written: a
# flush in one tool's run would otherwise write what the run before it left.
clock() {
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/t.tmp" "${pin[@]}" "$@" >/dev/null 2>"$work/err.tmp" || {
    echo "failed: $*" >&2; cat "$work/err.tmp" >&2; exit 1; }
  awk '{ print $1, $2, $3 + $4 }' "$work/t.tmp"
}
size_of() { du -sb "$1" | cut -f1; }
repo_id() {
  XDG_DATA_HOME="$1" "$2" call list_repos |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])'
}

# --- 1. the edit workload ---------------------------------------------------
text="$work/text"
{ cat /usr/share/doc/*/copyright 2>/dev/null || true; } | head -c 24000000 >"$text"
echo "== edit workload: $(size_of "$text") bytes, 10 edits, 11 snapshots"
zorvane_edits() {  # LABEL CLI
  local label=$1 bin=$2 dir="$work/edit-$1"
  rm -rf "$dir"; mkdir -p "$dir/data"; cp "$text" "$dir/data/copyright.txt"
  local total id
  total=$(clock env XDG_DATA_HOME="$dir/xdg" "$bin" call add_repo \
        "{\"path\":\"$dir/data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}")
  id=$(repo_id "$dir/xdg" "$bin")
  for r in $(seq 1 10); do
    python3 "$root/bench/edit.py" "$dir/data/copyright.txt" "$r"
    total="$total
$(clock env XDG_DATA_HOME="$dir/xdg" "$bin" call take_snapshot \
          "{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":true}")"
  done
  total=$(echo "$total" | awk '{ e += $1; c += $3 } END { printf "%.2f s (cpu %.2f s)", e, c }')
  printf "  %-22s %s  store %6.2f MB\n" "$label" "$total" \
    "$(awk -v b="$(size_of "$dir/data/.zorvane")" 'BEGIN { print b / 1e6 }')"
}
restic_edits() {
  local dir="$work/edit-restic" total=""
  rm -rf "$dir"; mkdir -p "$dir/data"; cp "$text" "$dir/data/copyright.txt"
  restic init -q -r "$dir/repo" >/dev/null
  for r in $(seq 0 10); do
    [ "$r" = 0 ] || python3 "$root/bench/edit.py" "$dir/data/copyright.txt" "$r"
    total="$total
$(clock restic -q -r "$dir/repo" backup "$dir/data")"
  done
  total=$(echo "$total" | awk 'NF { e += $1; c += $3 } END { printf "%.2f s (cpu %.2f s)", e, c }')
  printf "  %-22s %s  store %6.2f MB\n" "restic" "$total" \
    "$(awk -v b="$(size_of "$dir/repo")" 'BEGIN { print b / 1e6 }')"
}
borg_edits() {
  local dir="$work/edit-borg" total=""
  rm -rf "$dir"; mkdir -p "$dir/data"; cp "$text" "$dir/data/copyright.txt"
  borg init -e none "$dir/repo" >/dev/null 2>&1
  for r in $(seq 0 10); do
    [ "$r" = 0 ] || python3 "$root/bench/edit.py" "$dir/data/copyright.txt" "$r"
    total="$total
$(clock borg create --compression zstd,3 "$dir/repo::v$r" "$dir/data")"
  done
  total=$(echo "$total" | awk 'NF { e += $1; c += $3 } END { printf "%.2f s (cpu %.2f s)", e, c }')
  printf "  %-22s %s  store %6.2f MB\n" "borg" "$total" \
    "$(awk -v b="$(size_of "$dir/repo")" 'BEGIN { print b / 1e6 }')"
}
if wanted edit; then
  zorvane_edits "zorvane" "$cli"
  for b in $bases; do zorvane_edits "zorvane (${b%%=*})" "${b#*=}"; done
  restic_edits
  borg_edits
fi

# --- 2. first snapshots -----------------------------------------------------
large="$work/corpus-large"
if [ ! -d "$large" ]; then
  mkdir -p "$large"
  python3 - "$text" "$large" <<'PY'
import random, sys
lines = open(sys.argv[1], "rb").read().splitlines(keepends=True)
for i in range(6):
    random.Random(i).shuffle(lines)
    open(f"{sys.argv[2]}/large{i}.txt", "wb").write(b"".join(lines) * 2)
PY
fi
wanted first || shapes=""
for shape in ${shapes-docs src}; do
  [ -d "$work/corpus-$shape" ] || python3 "$root/bench/corpus.py" "$shape" "$work/corpus-$shape"
done
wanted first && echo "== first snapshot (seconds, user + system seconds and their share of one processor, max RSS; median of 3)"
median_line() {  # LABEL: the median of the runs on standard input
  sort -n | sed -n 2p | awk -v l="$1" '{ printf "  %-30s %7.2f s (cpu %6.2f s, %4.0f%%) %8d KiB\n", l, $1, $3, $3 * 100 / ($1 ? $1 : 1), $2 }'
}
first() {  # LABEL CLI DATA
  local label=$1 bin=$2 data=$3
  for r in 1 2 3; do
    set_aside "$data/.zorvane"; rm -rf "$work/xdg-first"
    clock env XDG_DATA_HOME="$work/xdg-first" "$bin" call add_repo \
      "{\"path\":\"$data\",\"name\":\"b\",\"autoSnapshot\":false,\"extraGlobs\":[]}"
  done | median_line "$label"
  set_aside "$data/.zorvane"; rm -rf "$work/xdg-first"
}
for shape in ${shapes-docs src large}; do
  data="$work/corpus-$shape"
  find "$data" -type f -print0 | xargs -0 cat >/dev/null
  first "$shape: zorvane" "$cli" "$data"
  for b in $bases; do first "$shape: zorvane (${b%%=*})" "${b#*=}" "$data"; done
  for r in 1 2 3; do
    set_aside "$work/restic-first"; restic init -q -r "$work/restic-first" >/dev/null
    clock restic -q -r "$work/restic-first" backup "$data"
  done | median_line "$shape: restic"
  for r in 1 2 3; do
    set_aside "$work/borg-first"; borg init -e none "$work/borg-first" >/dev/null 2>&1
    clock borg create --compression zstd,3 "$work/borg-first::first" "$data"
  done | median_line "$shape: borg"
  set_aside "$work/restic-first"; set_aside "$work/borg-first"
done

# --- 3. reading back a chunked 1 GB file ------------------------------------
wanted read || exit 0
echo "== a 1 GB file stored as chunks, read back"
huge="$work/huge"
rm -rf "$huge" "$work/xdg-huge"; mkdir -p "$huge"
python3 - "$text" "$huge/huge.txt" <<'PY'
import random, sys
lines = open(sys.argv[1], "rb").read().splitlines(keepends=True)
with open(sys.argv[2], "wb") as out:
    written, i = 0, 0
    while written < 1 << 30:
        random.Random(100 + i).shuffle(lines)
        block = b"".join(lines)[: (1 << 30) - written]
        out.write(block)
        written += len(block)
        i += 1
PY
export XDG_DATA_HOME="$work/xdg-huge"
"$cli" call add_repo "{\"path\":\"$huge\",\"name\":\"huge\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
id=$(repo_id "$XDG_DATA_HOME" "$cli")
clock "$cli" call take_snapshot "{\"repoId\":\"$id\",\"message\":\"\",\"includeLarge\":true}" |
  awk '{ printf "  %-30s %7.2f s %8.1f MB\n", "snapshot (stores it)", $1, $2 / 1024 }'
# The preview's read: the chunks of its first MiB, and the size from the list.
for b in "zorvane=$cli" $bases; do
  clock "${b#*=}" call read_file "{\"repoId\":\"$id\",\"filePath\":\"huge.txt\",\"seq\":1}" |
    awk -v l="read_file v1 (${b%%=*})" '{ printf "  %-30s %7.2f s %8.1f MB\n", l, $1, $2 / 1024 }'
done
before=$(sha256sum <"$huge/huge.txt")
echo "changed" >"$huge/huge.txt"
/usr/bin/time -v "${pin[@]}" "$cli" call rollback "{\"repoId\":\"$id\",\"filePath\":\"huge.txt\",\"toSeq\":1}" \
  >/dev/null 2>"$work/rollback.time"
awk -F': ' '/Elapsed/ { t=$2 } /Maximum resident/ { m=$2 } END { printf "  %-30s %9s %8.1f MB\n", "rollback to v1", t, m / 1024 }' "$work/rollback.time"
[ "$(sha256sum <"$huge/huge.txt")" = "$before" ] || { echo "rollback gave other content" >&2; exit 1; }
unset XDG_DATA_HOME
