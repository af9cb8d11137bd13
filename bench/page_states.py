#!/usr/bin/python3
"""Whole-process times of tavrel builds in two states of the machine's memory.

These virtual machines hand free memory back to their host (free page
reporting), about a second and a half after it was freed. A program that
then touches new memory waits while the host backs it again, and a huge
page costs far more to back that way than its 512 small pages do. So the
same conversion takes a different time after a pause than right after
another program used and freed memory. This script measures both:

  quiet   before each run, wait --quiet-wait seconds (default 3): whatever
          the previous runs freed has gone back to the host, as on a quiet
          machine converting one picture
  busy    right before each run, touch and free --busy-mib MiB (default
          512) on huge pages: backed memory lies free, as on a machine that
          has just been working

and, per file, state and tool, prints the median (p50) and 90th percentile
(p90) of the wall times over N interleaved runs (each round in a new order),
p90 / p50, the fastest, and beside them what does not depend on the
machine's load: the minor page faults (each a new 4 KB page, or a file page
mapped), the system and user CPU milliseconds and the peak resident MiB
(medians). The load average is printed at the start and end of each file.

Tools: every --build NAME=DIR (DIR/bin/tavrel or DIR/tavrel; default the
tree's build/release), and `vips thumbnail` as bench/side_by_side.py runs it
(thumbnail, flatten when there is alpha, pad to the square; times summed),
unless --no-vips. Files (--files, names in the corpus; bench/corpus.sh makes
it): the 24-megapixel JPEG, the 5K PNG with alpha and the 1-megapixel JPEG.

--batch adds `tavrel -q -j J -o OUT DIR` over 120 pictures (60 copies of the
1-megapixel JPEG and 60 of the 8-megapixel one, made once in
bench/corpus/pages-batch) with J = 1 and J = the number of cores, each build
in both states, --batch-rounds alternating rounds (default 3).

Ends with one PASS/FAIL line per target: in both states p90 <= 1.25 x p50
for each file and build; the 24 MP JPEG's p50 no slower than vips's; the 5K
PNG's p50 below vips's.

Usage: bench/page_states.py [--build NAME=DIR ...] [-n 15] [--files F,...]
       [--states quiet,busy] [--no-vips] [--batch] [--batch-rounds 3]
       [--seed S] [--json FILE]
"""
import argparse
import ctypes
import json
import mmap
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIDE = 500
MIB = 1 << 20
FILES = ["jpeg-24mp-6000x4000.jpg", "png-alpha-5120x2880.png", "jpeg-1mp-1280x800.jpg"]
BATCH = [("jpeg-1mp-1280x800.jpg", 60), ("jpeg-4k-3840x2160.jpg", 60)]


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def touch_and_free(mib):
    """Writes mib MiB on huge pages and frees them: backed 2 MB blocks lie free."""
    n = mib * MIB
    m = mmap.mmap(-1, n, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        m.madvise(mmap.MADV_HUGEPAGE)
    buf = (ctypes.c_char * n).from_buffer(m)
    ctypes.memset(ctypes.addressof(buf), 1, n)
    del buf
    m.close()


def prepare(state, args):
    if state == "quiet":
        time.sleep(args.quiet_wait)
    else:
        touch_and_free(args.busy_mib)


def run(argvs, env=None):
    """Runs the commands in turn: wall seconds and the children's summed usage."""
    usage = {"minflt": 0, "sys": 0.0, "user": 0.0, "rss": 0}
    start = time.perf_counter()
    ok = True
    for argv in argvs:
        pid = os.fork()
        if pid == 0:
            try:
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                if env is None:
                    os.execvp(argv[0], argv)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        _, status, ru = os.wait4(pid, 0)
        usage["minflt"] += ru.ru_minflt
        usage["sys"] += ru.ru_stime * 1e3
        usage["user"] += ru.ru_utime * 1e3
        usage["rss"] = max(usage["rss"], ru.ru_maxrss)  # KiB
        if status != 0:
            ok = False
            break
    return time.perf_counter() - start, usage, ok


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def has_alpha(path):
    out = subprocess.run(["vipsheader", "-f", "bands", path], capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.strip() in ("2", "4")


def vips_steps(src, dst, tmp):
    a, b = os.path.join(tmp, "a.v"), os.path.join(tmp, "b.v")
    steps = [["vips", "thumbnail", src, a, str(SIDE), "--size", "down"]]
    if has_alpha(src):
        steps.append(["vips", "flatten", a, b, "--background", "255"])
        a = b
    steps.append(["vips", "gravity", a, dst + "[Q=90,strip]", "centre", str(SIDE), str(SIDE), "--extend",
                  "background", "--background", "255"])
    return steps


def find_tavrel(d):
    for c in (os.path.join(d, "bin", "tavrel"), os.path.join(d, "tavrel")):
        if os.access(c, os.X_OK):
            return c
    sys.exit("page_states: no tavrel in %s" % d)


def summarize(samples):
    times = [s[0] * 1e3 for s in samples]
    p50, p90 = statistics.median(times), percentile(times, 0.9)
    u = [s[1] for s in samples]
    return {
        "p50": p50, "p90": p90, "ratio": p90 / p50 if p50 else 0, "min": min(times), "max": max(times),
        "minflt": statistics.median(x["minflt"] for x in u), "sys": statistics.median(x["sys"] for x in u),
        "user": statistics.median(x["user"] for x in u), "rss": statistics.median(x["rss"] for x in u) / 1024,
        "times": times,
    }


def print_table(title, rows):
    print("\n" + title)
    print("| state | tool | p50 ms | p90 ms | p90/p50 | min | max | faults (MiB) | sys ms | user ms | peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for state, name, r in rows:
        print("| %s | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %d (%.0f) | %.0f | %.0f | %.0f |" %
              (state, name, r["p50"], r["p90"], r["ratio"], r["min"], r["max"], r["minflt"],
               r["minflt"] * 4096 / MIB, r["sys"], r["user"], r["rss"]))


def make_batch(corpus):
    folder = os.path.join(corpus, "pages-batch")
    want = sum(n for _, n in BATCH)
    if os.path.isdir(folder) and len(os.listdir(folder)) == want:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, n in BATCH:
        stem, ext = os.path.splitext(name)
        for i in range(n):
            shutil.copyfile(os.path.join(corpus, name), os.path.join(folder, "%s-%02d%s" % (stem, i, ext)))
    return folder


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", default=[], help="NAME=DIR of a build (repeatable)")
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("-n", type=int, default=15, help="runs per file, state and tool (default 15)")
    ap.add_argument("--files", default=",".join(FILES))
    ap.add_argument("--states", default="quiet,busy")
    ap.add_argument("--quiet-wait", type=float, default=3.0, help="seconds before each quiet run (default 3)")
    ap.add_argument("--busy-mib", type=int, default=512, help="MiB touched and freed before each busy run")
    ap.add_argument("--no-vips", action="store_true")
    ap.add_argument("--no-files", action="store_true", help="only the batch runs")
    ap.add_argument("--batch", action="store_true", help="also the batch runs")
    ap.add_argument("--batch-rounds", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=os.cpu_count(), help="the many-jobs batch run (default: cores)")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--json")
    args = ap.parse_args()

    builds = []
    for b in args.build or ["tavrel=" + os.path.join(ROOT, "build", "release")]:
        name, _, d = b.partition("=")
        builds.append((name, find_tavrel(os.path.abspath(d))))
    if not os.path.exists(os.path.join(args.corpus, FILES[0])):
        subprocess.run([os.path.join(HERE, "corpus.sh"), args.corpus], check=True, stdout=subprocess.DEVNULL)
    use_vips = not args.no_vips and shutil.which("vips") is not None
    if not args.no_vips and not use_vips:
        print("page_states: no vips (apt-get install libvips-tools); running without it", file=sys.stderr)
    states = args.states.split(",")
    tmp = tempfile.mkdtemp(prefix="page_states.")
    out = {"builds": dict(builds), "files": {}, "batch": {}}
    print("page_states: %d runs per file, state and tool; %d cores; %.0f MiB memory; load %s" %
          (args.n, os.cpu_count(), os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / MIB, load()))
    for name, path in builds:
        print("  %s: %s" % (name, path))

    verdicts = []
    if not args.no_files:
        for f in args.files.split(","):
            src = os.path.join(args.corpus, f)
            tools = [(name, lambda s, d, p=path: [[p, s, d, str(SIDE)]]) for name, path in builds]
            if use_vips:
                tools.append(("vips", lambda s, d: vips_steps(s, d, tmp)))
            steps = {name: make(src, os.path.join(tmp, name + ".jpg")) for name, make in tools}
            for name, _ in tools:  # warm the page cache and the libraries; outputs must exist
                _, _, ok = run(steps[name])
                if not ok:
                    sys.exit("page_states: %s failed on %s" % (name, f))
            samples = {(s, name): [] for s in states for name, _ in tools}
            rng = random.Random("%s/%s" % (args.seed, f))
            start_load = load()
            for _ in range(args.n):
                for state in states:
                    order = [name for name, _ in tools]
                    rng.shuffle(order)
                    for name in order:
                        prepare(state, args)
                        secs, usage, ok = run(steps[name])
                        if not ok:
                            sys.exit("page_states: %s failed on %s" % (name, f))
                        samples[(state, name)].append((secs, usage))
            rows = [(s, name, summarize(samples[(s, name)])) for s in states for name, _ in tools]
            print_table("%s (load %s at the start, %s at the end)" % (f, start_load, load()), rows)
            out["files"][f] = {"%s/%s" % (s, n): r for s, n, r in rows}
            for s, name, r in rows:
                if name == "vips":
                    continue
                verdicts.append((r["p90"] <= 1.25 * r["p50"],
                                 "%s %s %s: p90 %.0f <= 1.25 x p50 %.0f" % (name, f, s, r["p90"], r["p50"])))
                vips = next((v for s2, n2, v in rows if s2 == s and n2 == "vips"), None)
                if vips and f.startswith("jpeg-24mp"):
                    verdicts.append((r["p50"] <= vips["p50"], "%s %s %s: p50 %.0f <= vips %.0f" %
                                     (name, f, s, r["p50"], vips["p50"])))
                if vips and f.startswith("png-alpha-5120"):
                    verdicts.append((r["p50"] < vips["p50"], "%s %s %s: p50 %.0f < vips %.0f" %
                                     (name, f, s, r["p50"], vips["p50"])))

    if args.batch:
        folder = make_batch(args.corpus)
        count = len(os.listdir(folder))
        for jobs in sorted({1, args.jobs}):
            samples = {(s, name): [] for s in states for name, _ in builds}
            start_load = load()
            for r in range(args.batch_rounds):
                for state in states:
                    order = builds if r % 2 == 0 else builds[::-1]
                    for name, path in order:
                        dst = os.path.join(tmp, "batch-out")
                        shutil.rmtree(dst, ignore_errors=True)
                        prepare(state, args)
                        secs, usage, ok = run([[path, "-q", "-j", str(jobs), "-o", dst, folder]])
                        if not ok or len(os.listdir(dst)) != count:
                            sys.exit("page_states: %s -j %d failed" % (name, jobs))
                        samples[(state, name)].append((secs, usage))
            rows = [(s, name, summarize(samples[(s, name)])) for s in states for name, _ in builds]
            print_table("batch of %d pictures, -j %d (load %s at the start, %s at the end); times of the whole run, "
                        "usage of all its processes" % (count, jobs, start_load, load()), rows)
            out["batch"][str(jobs)] = {"%s/%s" % (s, n): r for s, n, r in rows}

    if verdicts:
        print()
        for ok, text in verdicts:
            print("%s %s" % ("PASS" if ok else "FAIL", text))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0 if all(ok for ok, _ in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
