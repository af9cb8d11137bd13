#!/usr/bin/env bash
# Times tavrel on the bomb table's files (tests/reliability/bombs_test.cpp):
# tiny files that claim huge pictures or endless work. One line each: the
# file's size, tavrel's exit status, wall time and peak resident memory.
#   bench/bombs.sh [BUILD [TAVREL]]   (default build/release and its tavrel;
#   another TAVREL times an older build on the same files)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tavrel=${2:-$build/bin/tavrel}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/bombs"
TAVREL_KEEP_BOMBS="$out/bombs" "$build/bin/reliability_bombs_test" \
  --gtest_filter='Bombs.TinyFilesClaimingHugePicturesAreRefusedWithLittleMemory' >/dev/null
printf '%-38s %8s %4s %7s %8s  %s\n' file bytes exit seconds peak_KB "tavrel's reason"
for f in "$out"/bombs/*; do
  set +e
  /usr/bin/time -f '%e %M' -o "$out/time" "$tavrel" "$f" "$out/o.jpg" 500 >/dev/null 2>"$out/err"
  status=$?
  set -e
  read -r seconds peak < <(tail -n 1 "$out/time")
  reason=$(tail -n 1 "$out/err" | sed -n 's/.*hBmp (\(.*\))$/\1/p')
  printf '%-38s %8s %4s %7s %8s  %s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$status" "$seconds" "$peak" "$reason"
  rm -f "$out/o.jpg"
done
