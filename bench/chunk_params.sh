#!/usr/bin/env bash
# Compares chunking parameters on the edit workload (bench/edit.py): a text
# file of Debian's copyright notices, edited 10 times in the middle. By hand
# only. Needs a build (scripts/build).
#
#   bench/chunk_params.sh [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/tmp/zorvane-chunks}"
out="$root/build/chunk_params"
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/chunk_params.cpp" "$root/build/libzorvane_core.a" \
  -lzstd -lcrypto -o "$out"
mkdir -p "$work"
{ cat /usr/share/doc/*/copyright 2>/dev/null || true; } | head -c 24000000 >"$work/v0"
for r in $(seq 1 10); do
  cp "$work/v$((r - 1))" "$work/v$r"
  python3 "$root/bench/edit.py" "$work/v$r" "$r"
done
"$out" "$work"/v{0..10}
