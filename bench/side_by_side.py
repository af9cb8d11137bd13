#!/usr/bin/python3
"""Whole-process comparison of tavrel with its decode floor and its peers.

On every corpus file, in one run and alternating over the tools (N rounds,
each in a new order drawn from --seed, after one untimed warm-up round),
measures the wall time and the peak resident memory of

  tavrel SRC DST 500        the CLI (libTavrel.so)
  floor                     djpeg -outfile /dev/null SRC for JPEG inputs;
                            decode_only SRC (our own decoder) for the others
  decode_only               our own decoder, for every input
  ImageMagick, GraphicsMagick, vips (with and without shrink-on-load), Pillow
                            doing the same job (see PEERS below), the
                            threaded ones as they come and on one thread

and prints per file: median seconds, peak MiB, tavrel / tool; then a
summary, the output sizes against ImageMagick at q90 4:4:4, the 1,000-
conversion throughput run, and one PASS/FAIL line per target.

Usage: bench/side_by_side.py [--build DIR] [--corpus DIR] [-n N] [--seed S]
       [--only SUBSTR,...] [--no-throughput] [--count 1000] [--json FILE]
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IM = "/usr/bin/convert"  # ImageMagick itself, whatever else is first on PATH
IM_MOGRIFY = "/usr/bin/mogrify"
TIME = "/usr/bin/time"  # GNU time
SIDE = 500
MIB = 1024 * 1024
RSS = None  # where GNU time writes the peak
THREAD_VARS = ("MAGICK_THREAD_LIMIT", "OMP_NUM_THREADS", "VIPS_CONCURRENCY")

PILLOW = r"""
import sys
from PIL import Image, ImageOps
src, dst, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
im = ImageOps.exif_transpose(Image.open(src))
if im.mode in ("RGBA", "LA", "PA") or "transparency" in im.info:
    im = im.convert("RGBA")
    flat = Image.new("RGB", im.size, "white")
    flat.paste(im, mask=im.getchannel("A"))
    im = flat
else:
    im = im.convert("RGB")
s = max(im.size)
e = max(s, side)
canvas = Image.new("RGB", (e, e), "white")
canvas.paste(im, ((e - im.width) // 2, (e - im.height) // 2))
if e > side:
    canvas = canvas.resize((side, side), Image.BOX)
canvas.save(dst, quality=90)
"""

PACKAGES = {
    IM: "imagemagick",
    "/usr/bin/identify": "imagemagick",
    "gm": "graphicsmagick",
    "vips": "libvips-tools",
    "vipsthumbnail": "libvips-tools",
    "vipsheader": "libvips-tools",
    "djpeg": "libjpeg-turbo-progs",
    "pkg-config": "pkg-config",
    "c++": "g++",
    TIME: "time",
}


def install_missing():
    need = sorted({pkg for cmd, pkg in PACKAGES.items() if not shutil.which(cmd)})
    try:
        import PIL  # noqa: F401
    except ImportError:
        need.append("python3-pil")
    if not need:
        return
    print("side_by_side: installing " + " ".join(need), file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + need, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)
    # A package installed by this process is only importable after the finder
    # caches forget the earlier listing of dist-packages.
    import importlib
    importlib.invalidate_caches()


def ensure_decode_only(build):
    """The decode_only target when the build has it; else built here from
    bench/decode_only.cpp against the build's libtavrel_static.a."""
    target = os.path.join(build, "bin", "decode_only")
    if os.access(target, os.X_OK):
        return target
    lib = os.path.join(build, "libtavrel_static.a")
    src = os.path.join(HERE, "decode_only.cpp")
    out = os.path.join(build, "bench-extra", "decode_only")
    if not os.path.exists(lib):
        sys.exit("side_by_side: no %s; build the project first" % lib)
    if os.path.exists(out) and os.path.getmtime(out) >= max(os.path.getmtime(lib), os.path.getmtime(src)):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libjpeg", "spng", "libpng", "libgif", "libtiff-4",
                            "libwebp", "libwebpdemux", "lcms2"], check=True, capture_output=True, text=True).stdout.split()
    cmd = ["c++", "-std=c++20", "-O3", "-DNDEBUG", "-DTAVREL_BUILDING", "-DTAVREL_SEAM", "-I" + ROOT,
           "-I" + os.path.join(ROOT, "include"), src, lib, "-o", out] + flags
    try:
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
    except OSError:
        cache = ""
    if "TAVREL_SANITIZE:BOOL=ON" in cache:
        cmd[1:1] = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-g"]
    print("side_by_side: building " + out, file=sys.stderr)
    made = subprocess.run(cmd, capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit("side_by_side: building decode_only failed:\n" + "\n".join(made.stderr.splitlines()[-20:]))
    return out


def probe(path):
    """Width, height and whether the picture has an alpha channel (as vips sees it)."""
    fields = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, text=True, check=True).stdout
    w = int(fields)
    h = int(subprocess.run(["vipsheader", "-f", "height", path], capture_output=True, text=True, check=True).stdout)
    bands = int(subprocess.run(["vipsheader", "-f", "bands", path], capture_output=True, text=True,
                               check=True).stdout)
    return w, h, bands in (2, 4)


def run_steps(steps, env, log, rss_file):
    """Runs the commands one after the other: (wall seconds, peak KiB of the
    largest, ok). GNU time reports the peak: a child forked from this Python
    process would count the parent's pages as its own until it executes."""
    peak = 0
    start = time.perf_counter()
    for argv in steps:
        rc = subprocess.call([TIME, "-f", "%M", "-o", rss_file, "--"] + argv, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=log, env=env)
        try:
            peak = max(peak, int(open(rss_file).read().split()[-1]))
        except (OSError, ValueError, IndexError):
            pass
        if rc != 0:
            return time.perf_counter() - start, peak, False
    return time.perf_counter() - start, peak, True


class Tool:
    def __init__(self, name, steps, threads=None, kind="peer"):
        self.name = name
        self.steps = steps  # function (src, dst, info, tmp) -> list of argv
        self.threads = threads  # None: as it comes; dict: extra environment
        self.kind = kind


def tools_for(tavrel, decode_only):
    def geometry(info):
        return max(info[0], info[1], SIDE)  # the square canvas, or the side when smaller

    def magick(src, dst, info, tmp):
        e = geometry(info)
        return [[IM, src, "-background", "white", "-alpha", "remove", "-alpha", "off", "-gravity", "center",
                 "-extent", "%dx%d" % (e, e), "-scale", "%dx%d>" % (SIDE, SIDE), "-strip", "-quality", "90", dst]]

    def gm(src, dst, info, tmp):
        e = geometry(info)
        return [["gm", "convert", src, "-background", "white", "-flatten", "-gravity", "center",
                 "-extent", "%dx%d" % (e, e), "-scale", "%dx%d>" % (SIDE, SIDE), "-strip", "-quality", "90", dst]]

    def vips(load_op):
        # Thumbnail (premultiplied), then flatten on white, then pad: equal,
        # by linearity, to flattening first, and the flatten runs on 500 x N.
        def steps(src, dst, info, tmp):
            a, b = os.path.join(tmp, "a.v"), os.path.join(tmp, "b.v")
            out = [["vips", load_op, src, a, str(SIDE), "--size", "down"]]
            if info[2]:
                out.append(["vips", "flatten", a, b, "--background", "255"])
                a = b
            out.append(["vips", "gravity", a, dst + "[Q=90,strip]", "centre", str(SIDE), str(SIDE), "--extend",
                        "background", "--background", "255"])
            return out
        return steps

    def floor(src, dst, info, tmp):
        if info[3] == "jpeg":
            return [["djpeg", "-outfile", "/dev/null", src]]
        return [[decode_only, src]]

    one = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1", "VIPS_CONCURRENCY": "1"}
    return [
        Tool("tavrel", lambda s, d, i, t: [[tavrel, s, d, str(SIDE)]], kind="tavrel"),
        Tool("floor", floor, kind="floor"),
        Tool("decode_only", lambda s, d, i, t: [[decode_only, s]], kind="floor"),
        Tool("magick", magick),
        Tool("magick 1t", magick, one),
        Tool("gm", gm),
        Tool("gm 1t", gm, one),
        Tool("vips", vips("thumbnail")),
        Tool("vips 1t", vips("thumbnail"), one),
        Tool("vips noshrink", vips("thumbnail_image")),
        Tool("vips noshrink 1t", vips("thumbnail_image"), one),
        Tool("pillow", lambda s, d, i, t: [["/usr/bin/python3", "-c", PILLOW, s, d, str(SIDE)]]),
    ]


def env_for(tool):
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARS}
    if tool.threads:
        env.update(tool.threads)
    return env


def image_size(path):
    from PIL import Image
    try:
        with Image.open(path) as im:
            return im.size
    except Exception:  # a peer that wrote nothing readable
        return None


def load():
    return open("/proc/loadavg").read().split()[:3]


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build folder with bin/tavrel and bin/throughput_bench (default build/release)")
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("-n", type=int, default=5, help="timed rounds per file (default 5)")
    ap.add_argument("--only", default="", help="comma-separated substrings of the file names to run")
    ap.add_argument("--no-throughput", action="store_true", help="skip the 1,000-conversion run")
    ap.add_argument("--count", type=int, default=1000, help="conversions in the throughput run")
    ap.add_argument("--json", help="also write every timing to this file")
    ap.add_argument("--seed", default="1", help="seed of the order of the tools in each round (default 1)")
    args = ap.parse_args()

    install_missing()
    build = os.path.abspath(args.build)
    tavrel = os.path.join(build, "bin", "tavrel")
    if not os.access(tavrel, os.X_OK):
        sys.exit("side_by_side: no %s; build first (cmake --build %s)" % (tavrel, build))
    decode_only = ensure_decode_only(build)
    if not os.path.exists(os.path.join(args.corpus, "jpeg-24mp-6000x4000.jpg")):
        subprocess.run([os.path.join(HERE, "corpus.sh"), args.corpus], check=True, stdout=subprocess.DEVNULL)

    files = sorted(f for f in os.listdir(args.corpus) if not f.startswith(".") and
                   os.path.isfile(os.path.join(args.corpus, f)))
    if args.only:
        keys = args.only.split(",")
        files = [f for f in files if any(k in f for k in keys)]
    tools = tools_for(tavrel, decode_only)
    tmp = tempfile.mkdtemp(prefix="side_by_side.")
    global RSS
    RSS = os.path.join(tmp, "rss")
    log = open(os.path.join(tmp, "log"), "w+")
    start_load = load()
    print("side-by-side: %d files, %d rounds, load average %s, %d cores" %
          (len(files), args.n, " ".join(start_load), os.cpu_count()))
    print("tavrel: " + tavrel)

    results = {}  # file -> tool -> {"times": [...], "peaks": [...], "ok": bool}
    infos = {}
    for f in files:
        src = os.path.join(args.corpus, f)
        w, h, alpha = probe(src)
        kind = "jpeg" if open(src, "rb").read(2) == b"\xff\xd8" else "other"
        info = (w, h, alpha, kind)
        infos[f] = info
        res = {t.name: {"times": [], "peaks": [], "ok": True} for t in tools}
        steps = {}
        for t in tools:
            d = os.path.join(tmp, re.sub(r"\W+", "_", t.name) + ".jpg")
            steps[t.name] = (t.steps(src, d, info, tmp), d)
        # Warm-up round: page cache, shared libraries; checks each output.
        for t in tools:
            argvs, d = steps[t.name]
            _, _, ok = run_steps(argvs, env_for(t), log, RSS)
            if t.kind != "floor":
                size = image_size(d) if ok else None
                if size != (SIDE, SIDE):
                    res[t.name]["ok"] = False
                    print("  warning: %s on %s gave %s" % (t.name, f, size), file=sys.stderr)
            elif not ok:
                res[t.name]["ok"] = False
        # A new order each round: on these machines a run's fresh memory costs
        # up to five times more after some tools than after others (freed
        # memory handed back to the host), and a fixed cycle would put every
        # tool behind the same one in every round.
        rng = random.Random("%s/%s" % (args.seed, f))
        for r in range(args.n):
            order = list(tools)
            rng.shuffle(order)
            for t in order:
                argvs, d = steps[t.name]
                secs, peak, ok = run_steps(argvs, env_for(t), log, RSS)
                res[t.name]["times"].append(secs)
                res[t.name]["peaks"].append(peak)
                res[t.name]["ok"] &= ok
        # Output sizes. The whole job: tavrel's 500 x 500 against ImageMagick
        # at q90 4:4:4, as tavrel writes it: three components (a grey picture
        # too), no metadata. The pixels differ there (placement rounding, the
        # reduction filter), so the encoders are also compared on the same
        # pixels: ImageMagick's square, kept losslessly, encoded by both.
        ref = os.path.join(tmp, "im444.jpg")
        ref_png = os.path.join(tmp, "im-square.png")
        same = os.path.join(tmp, "tavrel-same.jpg")
        e = max(w, h, SIDE)
        square = [IM, src, "-background", "white", "-alpha", "remove", "-alpha", "off", "-gravity",
                  "center", "-extent", "%dx%d" % (e, e), "-scale", "%dx%d>" % (SIDE, SIDE), "-strip",
                  "-type", "TrueColor"]
        subprocess.run(square + ["-sampling-factor", "4:4:4", "-quality", "90", ref], check=False, stderr=log)
        subprocess.run(square + ["PNG24:" + ref_png], check=False, stderr=log)
        subprocess.run([tavrel, src, steps["tavrel"][1], str(SIDE)], check=False, stderr=log)
        subprocess.run([tavrel, ref_png, same, str(SIDE)], check=False, stderr=log)
        ref_same = os.path.join(tmp, "im-same.jpg")
        subprocess.run([IM, ref_png, "-strip", "-type", "TrueColor", "-sampling-factor", "4:4:4", "-quality", "90",
                        ref_same], check=False, stderr=log)
        size = lambda p: os.path.getsize(p) if os.path.exists(p) else 0
        res["_bytes"] = {
            "tavrel": size(steps["tavrel"][1]),
            "magick444": size(ref),
            "magick_default": size(steps["magick"][1]),
            "tavrel_same": size(same),
            "magick_same": size(ref_same),
        }
        results[f] = res
        print_file(f, info, os.path.getsize(src), tools, res)
        sys.stdout.flush()

    print_summary(files, tools, results)
    print_sizes(files, results)

    throughput = None
    if not args.no_throughput:
        throughput = run_throughput(build, tavrel, args, tmp)
    end_load = load()
    print("\nload average at the start %s, at the end %s" % (" ".join(start_load), " ".join(end_load)))
    print_targets(files, infos, results, throughput)

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"load": [start_load, end_load], "files": {f: {"info": infos[f], **results[f]} for f in files},
                       "throughput": throughput}, out, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


def med(res, name):
    r = res.get(name)
    if not r or not r["ok"] or not r["times"]:
        return None
    return statistics.median(r["times"])


def peak_mib(res, name):
    r = res.get(name)
    if not r or not r["ok"] or not r["peaks"]:
        return None
    return max(r["peaks"]) / 1024.0


def print_file(f, info, size, tools, res):
    w, h, alpha, kind = info
    print("\n== %s  %dx%d%s, %.2f MB" % (f, w, h, " alpha" if alpha else "", size / 1e6))
    print("%-18s %10s %10s %10s %10s" % ("tool", "median s", "min s", "peak MiB", "tavrel/it"))
    t0 = med(res, "tavrel")
    for t in tools:
        m = med(res, t.name)
        label = t.name
        if t.name == "floor":
            label = "floor (djpeg)" if kind == "jpeg" else "floor (decode_only)"
        if m is None:
            print("%-18s %10s" % (label, "failed"))
            continue
        print("%-18s %10.3f %10.3f %10.1f %10s" % (label, m, min(res[t.name]["times"]), peak_mib(res, t.name),
                                                 fmt_ratio(t0, m)))


def print_summary(files, tools, results):
    print("\n== median seconds (tavrel/tool in brackets)")
    names = [t.name for t in tools]
    print("%-38s" % "file" + "".join("%17s" % n for n in names))
    for f in files:
        res = results[f]
        t0 = med(res, "tavrel")
        cells = []
        for n in names:
            m = med(res, n)
            if m is None:
                cells.append("%17s" % "failed")
            elif n == "tavrel":
                cells.append("%17.3f" % m)
            else:
                cells.append("%17s" % ("%.3f (%s)" % (m, fmt_ratio(t0, m))))
        print("%-38s" % f + "".join(cells))
    print("\n== peak MiB")
    print("%-38s" % "file" + "".join("%17s" % n for n in names))
    for f in files:
        cells = [("%17.1f" % p) if p is not None else "%17s" % "-" for p in (peak_mib(results[f], n) for n in names)]
        print("%-38s" % f + "".join(cells))


def print_sizes(files, results):
    print("\n== output bytes of the 500 x 500 square")
    print("%-38s %8s %12s %14s %10s | %12s %12s %8s" % ("file", "tavrel", "magick 4:4:4", "magick default",
                                                       "tavrel/444", "same: tavrel", "same: magick", "ratio"))
    for f in files:
        b = results[f]["_bytes"]
        print("%-38s %8d %12d %14d %10s | %12d %12d %8s" % (f, b["tavrel"], b["magick444"], b["magick_default"],
                                                           fmt_ratio(b["tavrel"], b["magick444"]), b["tavrel_same"],
                                                           b["magick_same"], fmt_ratio(b["tavrel_same"], b["magick_same"])))
    print("(magick 4:4:4: -strip -type TrueColor -sampling-factor 4:4:4 -quality 90; "
          "magick default: the timed command, -strip -quality 90, its own subsampling and colour type;\n"
          " same: ImageMagick's square kept as PNG, then encoded by each at q90 4:4:4)")


def run_throughput(build, tavrel, args, tmp):
    corpus = args.corpus
    src = os.path.join(corpus, "jpeg-1mp-1280x800.jpg")
    w, h, _ = probe(src)
    e = max(w, h, SIDE)
    bench = os.path.join(build, "bin", "throughput_bench")
    copies = os.path.join(corpus, ".throughput")
    if len([x for x in os.listdir(copies)] if os.path.isdir(copies) else []) != args.count:
        shutil.rmtree(copies, ignore_errors=True)
        os.makedirs(copies)
        for i in range(args.count):
            dst = os.path.join(copies, "%04d.jpg" % i)
            try:
                os.link(src, dst)
            except OSError:
                shutil.copyfile(src, dst)
    inputs = sorted(os.path.join(copies, x) for x in os.listdir(copies))
    print("\n== throughput: %d conversions of %s (%dx%d)" % (args.count, os.path.basename(src), w, h))
    out = {}
    if os.access(bench, os.X_OK):
        text = subprocess.run([bench, "-n", str(args.count), src], capture_output=True, text=True).stdout
        for line in text.splitlines():
            m = re.match(r"(\w+) = ([-\d.]+)$", line)
            if m:
                out[m.group(1)] = float(m.group(2))
        print("tavrel in one process (throughput_bench):")
        print("  " + "\n  ".join(text.strip().splitlines()))
    else:
        print("no %s: build the throughput_bench target" % bench)

    def timed(name, argv, env_extra=None, outdir=None):
        if outdir:
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
        env = {k: v for k, v in os.environ.items() if k not in THREAD_VARS}
        env.update(env_extra or {})
        secs, peak, ok = run_steps([argv], env, subprocess.DEVNULL, RSS)
        rate = args.count / secs if ok else None
        out["peer:" + name] = rate
        print("  %-52s %8s files/s  (%.2f s, peak %.0f MiB)" % (name, "%.1f" % rate if ok else "failed", secs,
                                                             peak / 1024.0))

    o = os.path.join(tmp, "tp")
    one = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1", "VIPS_CONCURRENCY": "1"}
    print("peers, one process over the %d files each:" % args.count)
    timed("tavrel CLI batch, -j 1", [tavrel, "-q", "-s", str(SIDE), "-j", "1", "-o", o, copies], outdir=o)
    mog = [IM_MOGRIFY, "-path", o, "-format", "jpg", "-background", "white", "-alpha", "remove", "-alpha", "off",
           "-gravity", "center", "-extent", "%dx%d" % (e, e), "-scale", "%dx%d>" % (SIDE, SIDE), "-strip",
           "-quality", "90"] + inputs
    timed("mogrify (same job)", mog, outdir=o)
    timed("mogrify (same job), 1 thread", mog, one, outdir=o)
    vt = ["vipsthumbnail", "-s", str(SIDE), "-o", os.path.join(o, "%s.jpg[Q=90,strip]")] + inputs
    timed("vipsthumbnail (fit in 500, not padded)", vt, outdir=o)
    timed("vipsthumbnail (fit in 500, not padded), 1 thread", vt, one, outdir=o)
    return out


def print_targets(files, infos, results, throughput):
    print("\n== targets")

    def find(sub):
        return next((f for f in files if sub in f), None)

    def line(ok, text):
        print("%s %s" % ("PASS" if ok else "FAIL", text))

    f = find("jpeg-24mp")
    if f:
        res = results[f]
        t, fl = med(res, "tavrel"), med(res, "floor")
        if t and fl:
            line(t <= 1.3 * fl, "24 MP JPEG: tavrel %.3f s = %.2f x djpeg %.3f s (target <= 1.30)" % (t, t / fl, fl))
        w, h = infos[f][:2]
        s = max(w, h)
        limit = 1.15 * (3 * w * h + 3 * s * s) / MIB + 32
        p = peak_mib(res, "tavrel")
        if p:
            line(p <= limit, "24 MP JPEG: peak RSS %.1f MiB (target <= 1.15 x %.1f + 32 = %.1f MiB)" %
                 (p, (3 * w * h + 3 * s * s) / MIB, limit))
    f = find("png-alpha-5120x2880")
    if f:
        res = results[f]
        t, v, d = med(res, "tavrel"), med(res, "vips"), med(res, "decode_only")
        if t and v:
            line(t < v, "5K PNG alpha: tavrel %.3f s vs vips thumbnail %.3f s (= %.2f x; target < 1; "
                 "vips on one thread %s s)" % (t, v, t / v, "%.3f" % med(res, "vips 1t") if med(res, "vips 1t")
                                                else "-"))
        if t and d:
            line(t <= 1.3 * d, "5K PNG alpha: tavrel %.3f s = %.2f x decode_only %.3f s (target <= 1.30)" %
                 (t, t / d, d))
    f = find("jpeg-tiny")
    if f:
        res = results[f]
        t, m = med(res, "tavrel"), med(res, "magick")
        if t and m:
            line(t <= 0.5 * m, "tiny JPEG: tavrel %.4f s = %.2f x ImageMagick %.4f s (target <= 0.50)" %
                 (t, t / m, m))
    if throughput and "overhead_percent" in throughput:
        o = throughput["overhead_percent"]
        line(o < 20, "throughput: overhead beyond decode+encode %.1f %% (target < 20 %%), %.1f files/s" %
             (o, throughput.get("files_per_second", 0)))
    elif throughput is not None:
        line(False, "throughput: throughput_bench gave no overhead figure")
    worse = [f for f in files if results[f]["_bytes"]["tavrel"] > results[f]["_bytes"]["magick444"]]
    f = find("jpeg-24mp")
    if f:
        b = results[f]["_bytes"]
        line(b["tavrel"] <= b["magick444"], "output size, 24 MP JPEG: tavrel %d bytes vs ImageMagick q90 4:4:4 %d" %
             (b["tavrel"], b["magick444"]))
    line(not worse, "output size, every file, whole job: tavrel <= ImageMagick q90 4:4:4 on %d of %d%s" %
         (len(files) - len(worse), len(files), (" (larger: " + ", ".join(worse) + ")") if worse else ""))
    worse = [f for f in files if not 0 < results[f]["_bytes"]["tavrel_same"] <= results[f]["_bytes"]["magick_same"]]
    line(not worse, "output size, every file, same pixels: tavrel <= ImageMagick q90 4:4:4 on %d of %d%s" %
         (len(files) - len(worse), len(files), (" (larger: " + ", ".join(worse) + ")") if worse else ""))


if __name__ == "__main__":
    # Pillow comes from Debian's python3-pil: run under Debian's interpreter
    # even when another python3 is first on PATH.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    main()
