#!/usr/bin/env python3
"""The memory a batch run holds at once, over a hostile mix.

Makes one-colour PNGs (20 of 16384 x 16384, 30 of 8000 x 8000, 10 of
16384 x 4096 and 240 of 1000 x 1000: small files, large pictures), runs
`tavrel -q -j JOBS -o OUT MIX [--memory-limit L]` and samples the summed
resident memory of its worker processes every 5 ms; prints the peak.

    bench/batch_memory.py [--tavrel build/release/bin/tavrel] [-j 16] [--memory-limit 4G]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def png(width, height):
    row = b"\x00" + b"\x80\x40\x20" * width
    data = zlib.compressobj(9)
    body = b"".join(data.compress(row) for _ in range(height)) + data.flush()

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", body) + chunk(b"IEND", b""))


def resident_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                found.append(int(d))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavrel", default="build/release/bin/tavrel")
    ap.add_argument("-j", type=int, default=16)
    ap.add_argument("--memory-limit")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        mix = os.path.join(work, "mix")
        os.mkdir(mix)
        for count, (w, h) in [(20, (16384, 16384)), (30, (8000, 8000)), (10, (16384, 4096)), (240, (1000, 1000))]:
            data = png(w, h)
            for i in range(count):
                with open(os.path.join(mix, f"p{w}x{h}-{i}.png"), "wb") as f:
                    f.write(data)
        command = [args.tavrel, "-q", "-j", str(args.j), "-o", os.path.join(work, "out"), mix]
        if args.memory_limit:
            command += ["--memory-limit", args.memory_limit]
        start = time.monotonic()
        p = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        peak, workers = 0, 0
        while p.poll() is None:
            pids = children(p.pid)
            total = sum(resident_kb(c) for c in pids)
            if total > peak:
                peak, workers = total, len(pids)
            time.sleep(0.005)
        err = p.stderr.read().strip().splitlines()
        print(err[-1] if err else "", file=sys.stderr)
        print(f"-j {args.j}, limit {args.memory_limit or 'default'}: exit {p.returncode} in "
              f"{time.monotonic() - start:.1f} s; peak of summed worker memory {peak / 1048576:.2f} GiB "
              f"({workers} workers then)")
        return p.returncode


if __name__ == "__main__":
    sys.exit(main())
