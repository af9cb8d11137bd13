#!/usr/bin/env python3
"""The Dask recipe (dask_convert.py) against `tavrel -j N` on the same folder.

    taskset -c 12-14 python3 examples/dask_bench.py --workers 3 --rounds 3 CORPUS
    taskset -c 12-14 python3 examples/dask_bench.py --workers 3 --kills 10 CORPUS

Times alternate rounds of `tavrel -q -j N -o OUT CORPUS` and of the recipe
(N one-thread workers on 127.0.0.1, started before the clock, the same
pairs) and prints the median wall times and their ratio. With --kills K it
instead runs the recipe once while SIGKILL takes a worker every --every
seconds, K times, and counts the conversions done: each finished save
renames its temporary file into place, which inotify reports, so the
count beyond one per converted file is the work the kills cost.
"""

import argparse
import ctypes
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dask_convert  # noqa: E402
import tavrel  # noqa: E402

IN_MOVED_TO, IN_Q_OVERFLOW = 0x80, 0x4000


class Saves:
    """Counts files renamed into the given folders (finished saves)."""

    def __init__(self, folders):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_CLOEXEC)
        for folder in folders:
            if self._libc.inotify_add_watch(self._fd, os.fsencode(folder), IN_MOVED_TO) < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch", folder)
        self.count, self.overflow = 0, False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            data = os.read(self._fd, 65536)
            at = 0
            while at < len(data):
                _, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0")
                at += 16 + size
                if mask & IN_Q_OVERFLOW:
                    self.overflow = True
                elif not name.startswith(b".tav-"):
                    self.count += 1


def timed(function):
    start = time.monotonic()
    value = function()
    return time.monotonic() - start, value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--per-task", type=int, default=50)
    parser.add_argument("--memory-limit", default="1G", help="tavrel's budget in each task")
    parser.add_argument("--kills", type=int, default=0)
    parser.add_argument("--every", type=float, default=3.0, help="seconds between kills")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    work = tempfile.mkdtemp(prefix="dask-bench-")
    out = os.path.join(work, "out")
    pairs = dask_convert.plan([args.corpus], out)
    folders = sorted({os.path.dirname(d) for _, d in pairs})
    print("corpus: %d files in %s; %d workers, %d files a task; load %s" % (
        len(pairs), args.corpus, args.workers, args.per_task, open("/proc/loadavg").read().split()[:3]))
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           memory_limit="4GiB", dashboard_address=None)
    client = Client(cluster)
    try:
        if args.kills:
            for folder in folders:
                os.makedirs(folder, exist_ok=True)
            saves = Saves(folders)
            done = threading.Event()

            def killer():
                for _ in range(args.kills):
                    if done.wait(args.every):
                        return
                    pid = random.choice(list(client.run(os.getpid).values()))
                    os.kill(pid, 9)
                    print("killed worker %d" % pid, flush=True)

            thread = threading.Thread(target=killer)
            thread.start()
            seconds, results = timed(lambda: list(dask_convert.run(
                client, pairs, args.per_task, memory_limit=args.memory_limit, skip_existing=True)))
            done.set()
            thread.join()
            time.sleep(1)  # the last events
            statuses = {s: sum(r.status == s for r in results) for s in tavrel.Result.STATUSES}
            converted = sum(os.path.exists(d) for _, d in pairs)
            leftovers = [n for f in folders for n in os.listdir(f) if n.startswith(".tav-")]
            empty = [d for _, d in pairs if os.path.exists(d) and os.path.getsize(d) == 0]
            print("%.1f s; %d records for %d files (%s); %d thumbnails, %d saves: %d extra conversions%s; "
                  "%d temporary files, %d empty files left" % (
                      seconds, len(results), len(pairs), ", ".join("%d %s" % (n, s) for s, n in statuses.items() if n),
                      converted, saves.count, saves.count - converted, " (events lost)" if saves.overflow else "",
                      len(leftovers), len(empty)))
            return 0
        tavrel_times, dask_times = [], []
        for _ in range(args.rounds):
            shutil.rmtree(out, ignore_errors=True)
            t, run = timed(lambda: subprocess.run([tavrel._command(), "-q", "-j", str(args.workers), "--memory-limit",
                                                    "3G", "-o", out, args.corpus], capture_output=True, text=True))
            tavrel_times.append(t)
            summary = run.stderr.strip().splitlines()[-1]
            shutil.rmtree(out, ignore_errors=True)
            t, results = timed(lambda: list(dask_convert.run(client, pairs, args.per_task,
                                                             memory_limit=args.memory_limit, skip_existing=False)))
            dask_times.append(t)
            print("tavrel -j %d %.2f s (%s); recipe %.2f s (%d converted)" % (
                args.workers, tavrel_times[-1], summary, t, sum(r.status == "converted" for r in results)), flush=True)
        a, b = statistics.median(tavrel_times), statistics.median(dask_times)
        print("median: tavrel -j %d %.2f s, recipe %.2f s: ratio %.3f; load %s" % (
            args.workers, a, b, b / a, open("/proc/loadavg").read().split()[:3]))
    finally:
        client.close()
        cluster.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
