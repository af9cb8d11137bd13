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
#   odd-2G            4 JPEGs of 6000 x 6000 with a junk byte before their
#                     frame header and 4 G4 TIFFs of 8000 x 8000 whose
#                     ImageWidth is a signed type (-j 8)
#   swapped-600M      32 sources, links that flip between a 64 x 64 JPEG and
#                     a progressive 13000 x 13000 one while the run goes on,
#                     so a picture may change after its header was read (-j 4)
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
[ ${#cases[@]} -gt 0 ] || cases=(ico-1G ico-400M progressive-2300M odd-2G swapped-600M)
corpus="${CORPUS:-$here/bench/corpus/memory}"
if ! command -v cjpeg >/dev/null || ! command -v tiffcp >/dev/null; then
  echo "bench: installing libjpeg-turbo-progs libtiff-tools" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libjpeg-turbo-progs libtiff-tools >/dev/null
fi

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

def odd(folder):
    os.makedirs(folder, exist_ok=True)
    # A gradient JPEG, then one junk byte before its SOF0 marker (libjpeg
    # skips it with a warning).
    w = 6000
    ppm = os.path.join(folder, "g.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, w))
        for y in range(w):
            f.write(bytes([y * 255 // w, 128, 255 - y * 255 // w]) * w)
    with open(ppm, "rb") as src:
        data = subprocess.run(["cjpeg", "-quality", "75"], stdin=src, stdout=subprocess.PIPE, check=True).stdout
    os.unlink(ppm)
    sof = data.index(b"\xff\xc0")
    data = data[:sof] + b"\x00" + data[sof:]
    for i in range(4):
        with open(os.path.join(folder, "junk%d.jpg" % i), "wb") as f:
            f.write(data)
    # An uncompressed 1-bit TIFF with some lines on it, made G4 by tiffcp,
    # then its ImageWidth entry retyped SLONG (libtiff reads it as the width).
    w = 8000
    rows = b"".join((b"\x00" if y % 97 < 3 else b"\xff") * (w // 8) for y in range(w))
    entries = [(256, 4, 1, w), (257, 4, 1, w), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
               (273, 4, 1, 8 + 2 + 12 * 9 + 4), (277, 3, 1, 1), (278, 4, 1, w), (279, 4, 1, len(rows))]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0\0\0\0"
    raw = os.path.join(folder, "raw.tif")
    with open(raw, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8) + ifd + rows)
    g4 = os.path.join(folder, "g4.tif")
    subprocess.run(["tiffcp", "-c", "g4", "-r", str(w), raw, g4], check=True)
    os.unlink(raw)
    data = bytearray(open(g4, "rb").read())
    os.unlink(g4)
    at = struct.unpack_from("<I", data, 4)[0]
    for i in range(struct.unpack_from("<H", data, at)[0]):
        e = at + 2 + 12 * i
        if struct.unpack_from("<H", data, e)[0] == 256:
            kind = struct.unpack_from("<H", data, e + 2)[0]
            struct.pack_into("<H", data, e + 2, {3: 8, 4: 9}[kind])
    for i in range(4):
        with open(os.path.join(folder, "signed%d.tif" % i), "wb") as f:
            f.write(data)

def swapped(folder):
    os.makedirs(folder, exist_ok=True)
    ppm = os.path.join(folder, "s.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n64 64\n255\n" + b"\x80" * 64 * 64 * 3)
    with open(ppm, "rb") as src, open(os.path.join(folder, "small.jpeg"), "wb") as dst:
        subprocess.run(["cjpeg"], stdin=src, stdout=dst, check=True)
    os.unlink(ppm)

for name, make in (("ico", icons), ("progressive", progressive), ("odd", odd), ("swapped", swapped)):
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

p = subprocess.Popen([tavrel, "-q", "-j", jobs, "--memory-limit", limit, "-o", out] +
                     (["--manifest", folder] if os.path.isfile(folder) else [folder]),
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
    odd-2G) folder=odd limit=2G jobs=8 ;;
    swapped-600M) folder=swapped limit=600M jobs=4 ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
  rm -rf "$work/out"
  printf '%-18s ' "$c"
  if [ "$folder" = swapped ]; then
    # The links flip as fast as they can while tavrel runs.
    mkdir -p "$work/links"
    : > "$work/manifest"
    for i in $(seq 0 31); do
      ln -sfn "$corpus/swapped/small.jpeg" "$work/links/$i.jpg"
      printf '%s\t%s\n' "$work/links/$i.jpg" "$i.jpg" >> "$work/manifest"
    done
    python3 - "$work/links" "$corpus/progressive/p0.jpg" "$corpus/swapped/small.jpeg" <<'EOF2' &
import os, sys
links, big, small = sys.argv[1:4]
while True:
    for target in (big, small):
        for i in range(32):
            new = os.path.join(links, "%d.new" % i)
            os.symlink(target, new)
            os.replace(new, os.path.join(links, "%d.jpg" % i))
EOF2
    flipper=$!
    sample "$limit" "$jobs" "$work/manifest" "$work/out" "$tavrel"
    kill "$flipper"
    wait "$flipper" 2>/dev/null || true
  else
    sample "$limit" "$jobs" "$corpus/$folder" "$work/out" "$tavrel"
  fi
done
