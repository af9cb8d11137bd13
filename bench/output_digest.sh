#!/usr/bin/env bash
# Prints one line per input: the SHA-256 of tavrel's output at sides 500 and
# 64, or the exit status and failure line. Two builds that print the same
# lines made the same bytes and the same messages, so a refactor can be
# checked with diff. Inputs: the bench corpus (built when absent), the
# samples, the test fixtures and regressions, and the fuzz seeds.
# Usage: bench/output_digest.sh [BUILD_DIR] (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tavrel="$build/bin/tavrel"
[ -x "$tavrel" ] || { echo "output_digest: no $tavrel" >&2; exit 2; }
corpus="$root/bench/corpus"
[ -f "$corpus/jpeg-24mp-6000x4000.jpg" ] || "$root/bench/corpus.sh" "$corpus" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cd "$root"
{
  find bench/corpus -maxdepth 1 -type f ! -name '.*'
  git ls-files samples tests/fixtures tests/regressions fuzz/seeds
} | LC_ALL=C sort | while IFS= read -r src; do
  for side in 500 64; do
    out="$scratch/out.jpg"
    rm -f "$out"
    if msg=$("$tavrel" "$src" "$out" "$side" 2>&1); then
      echo "$src $side $(sha256sum <"$out" | cut -c1-64)"
    else
      echo "$src $side exit $? ${msg//"$root/"/}"
    fi
  done
done
