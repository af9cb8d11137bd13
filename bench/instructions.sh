#!/usr/bin/env bash
# Instructions executed by one conversion of each corpus file, counted by
# callgrind, for one build or two side by side. Counts do not depend on the
# machine's load, so this compares two builds where wall time is too noisy.
#
# Usage: bench/instructions.sh [OLD_BUILD] NEW_BUILD   (default build/release)
#        TAVREL_JOBS=N sets how many run at once (default: the cores)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
corpus="$here/bench/corpus"
command -v valgrind >/dev/null || { echo "instructions: valgrind is needed" >&2; exit 1; }
[ -d "$corpus" ] || "$here/bench/corpus.sh" >/dev/null

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build/release")
jobs="${TAVREL_JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# count BUILD INDEX FILE: the total of instruction reads of one conversion.
count() {
  local out="$work/$2-$(basename "$3").jpg"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$1/bin/tavrel" "$3" "$out" 500 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
export -f count
export work

files=("$corpus"/*.*)
for i in "${!builds[@]}"; do
  for f in "${files[@]}"; do
    printf '%s\t%s\t%s\n' "${builds[$i]}" "$i" "$f"
  done
done | xargs -P "$jobs" -d '\n' -n 1 bash -c \
  'IFS=$'"'"'\t'"'"' read -r b i f <<<"$1"; printf "%s\t%s\t%s\n" "$i" "$(basename "$f")" "$(count "$b" "$i" "$f")"' _ \
  > "$work/counts"

python3 - "$work/counts" "${#builds[@]}" <<'EOF'
import sys
counts = {}
for line in open(sys.argv[1]):
    i, name, n = line.rstrip("\n").split("\t")
    counts.setdefault(name, {})[int(i)] = int(n) if n else None
two = int(sys.argv[2]) == 2
print("%-38s %15s" % ("file", "instructions") + ("  %15s %8s" % ("new", "new/old") if two else ""))
worst = 0.0
for name in sorted(counts):
    c = counts[name]
    if None in c.values():
        print("%-38s  no count (the conversion failed under valgrind)" % name)
        continue
    row = "%-38s %15d" % (name, c[0])
    if two:
        ratio = c[1] / c[0]
        worst = max(worst, ratio)
        row += "  %15d %8.4f" % (c[1], ratio)
    print(row)
if two:
    print("largest new/old: %.4f" % worst)
EOF
