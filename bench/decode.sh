#!/usr/bin/env bash
# Times decode_text (encoding detection and decoding) on generated text of
# the shapes preview, diff and search meet; median of 7 runs per input.
# By hand only. Needs a build (scripts/build).
#
#   bench/decode.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/decode_bench"
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/decode_bench.cpp" "$root/build/libzorvane_core.a" \
  $(pkg-config --libs uchardet icu-uc icu-i18n) -o "$out"
"$out"
