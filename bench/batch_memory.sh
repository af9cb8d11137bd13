#!/usr/bin/env bash
# Whether a batch run keeps within --memory-limit: the summed resident memory
# of every tavrel process of the run (the parent and its workers), sampled
# every 10 ms, for folders that have fooled the estimate before.
#
# Usage: bench/batch_memory.sh [TAVREL] [CASE...]   (default build/release/bin/tavrel, every case)
# Cases (folder, limit):
#   ico-1G, ico-400M  8 icons whose picture's own header says 8000 x 8000
#                     while their directory says 16 x 16 (-j 8)
#   progressive-2300M 4 progressive 4:4:4 JPEGs of 13000 x 13000, honest,
#                     made with cjpeg from a noisy PPM (-j 4)
# Environment: CORPUS (default bench/corpus/memory, made on first use).
# Prints one line per case: the limit, the peak of the sum and of the
# largest process, how many processes then, and tavrel's summary.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tavrel="$here/build/release/bin/tavrel"
if [ $# -gt 0 ] && [ -x "$1" ]; then
  tavrel="$1"
  shift
fi
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(ico-1G ico-400M progressive-2300M)
corpus="${CORPUS:-$here/bench/corpus/memory}"
command -v cjpeg >/dev/null || {
  echo "bench: installing libjpeg-turbo-progs" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libjpeg-turbo-progs >/dev/null
}

# The pictures, made once.
python3 - "$corpus" <<'EOF'
import os, random, struct, subprocess, sys
corpus = sys.argv[1]

def icons(folder):
    # One 1-bit DIB of 8000 x 8000 (height doubled for the mask) under a
    # directory entry of 16 x 16; a sixteenth of its colour rows present,
    # as much as a cut file may lose.
    os.makedirs(folder, exist_ok=True)
    w = 8000
    dib = struct.pack("<IiiHHIIiiII", 40, w, 2 * w, 1, 1, 0, 0, 0, 0, 2, 0) + b"\x00\x00\x00\x00\xff\xff\xff\x00"
    rows = bytes([0x55]) * (w // 8) * (w // 16 + 1)
    body = dib + rows
    entry = struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 1, len(body), 22)
    data = struct.pack("<HHH", 0, 1, 1) + entry + body
    for i in range(8):
        with open(os.path.join(folder, "icon%d.ico" % i), "wb") as f:
            f.write(data)

def progressive(folder):
    # Noise of a few levels (so that the file stays under the library's
    # 10,485,760 bytes) over 13000 x 13000, full-resolution chroma.
    os.makedirs(folder, exist_ok=True)
    w = 13000
    rnd = random.Random(1)
    rows = [bytes((128 + rnd.randint(-6, 6)) & 255 for _ in range(3 * w + 192)) for _ in range(64)]
    ppm = os.path.join(folder, "noise.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, w))
        for y in range(w):
            s = 3 * ((y * 7) % 64)
            f.write(rows[y % 64][s:s + 3 * w])
    jpeg = os.path.join(folder, "p0.jpg")
    with open(ppm, "rb") as src, open(jpeg, "wb") as dst:
        subprocess.run(["cjpeg", "-progressive", "-sample", "1x1", "-quality", "75"], stdin=src, stdout=dst, check=True)
    os.unlink(ppm)
    data = open(jpeg, "rb").read()
    assert len(data) <= 10485760, len(data)
    for i in range(1, 4):
        with open(os.path.join(folder, "p%d.jpg" % i), "wb") as f:
            f.write(data)

for name, make in (("ico", icons), ("progressive", progressive)):
    folder = os.path.join(corpus, name)
    if not os.path.isdir(folder) or not os.listdir(folder):
        print("bench: making %s" % folder, file=sys.stderr)
        make(folder)
EOF

# Runs tavrel and samples the sum of its processes' resident memory.
sample() {
  python3 - "$@" <<'EOF'
import os, subprocess, sys, time
limit, jobs, folder, out, tavrel = sys.argv[1:6]

def tree(root):
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = open("/proc/%s/stat" % d).read()
            except OSError:
                continue
            parents[int(d)] = int(stat[stat.rfind(")") + 2:].split()[1])
    found, frontier = [root], [root]
    while frontier:
        frontier = [p for p, q in parents.items() if q in frontier]
        found += frontier
    return found

def resident(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0

p = subprocess.Popen([tavrel, "-q", "-j", jobs, "--memory-limit", limit, "-o", out, folder],
                     stderr=subprocess.PIPE, text=True)
peak = largest = processes = 0
while p.poll() is None:
    sizes = [resident(q) for q in tree(p.pid)]
    if sum(sizes) > peak:
        peak, processes = sum(sizes), len(sizes)
    largest = max([largest] + sizes)
    time.sleep(0.01)
lines = p.stderr.read().strip().splitlines()
reasons = sorted({l.split(": ", 3)[-1] for l in lines if l.startswith("tavrel: failed: ")})
print("limit %s: peak sum %d MiB (%d processes), largest process %d MiB; %s%s" %
      (limit, peak >> 20, processes, largest >> 20, lines[-1] if lines else "(no summary)",
       "; failed with: " + " | ".join(reasons) if reasons else ""))
EOF
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for c in "${cases[@]}"; do
  case "$c" in
    ico-1G) folder=ico limit=1G jobs=8 ;;
    ico-400M) folder=ico limit=400M jobs=8 ;;
    progressive-2300M) folder=progressive limit=2300M jobs=4 ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
  rm -rf "$work/out"
  printf '%-18s ' "$c"
  sample "$limit" "$jobs" "$corpus/$folder" "$work/out" "$tavrel"
done
