#!/usr/bin/env python3
"""Square thumbnails of many pictures on a Dask cluster.

    # on a cluster: every worker with one thread, tavrel and this package installed
    dask scheduler &
    dask worker tcp://SCHEDULER:8786 --nworkers 3 --nthreads 1 --memory-limit 2GiB &
    python3 examples/dask_convert.py --scheduler tcp://SCHEDULER:8786 \\
        -o thumbs --results results.jsonl photos/

    # or a cluster of this machine's own, on 127.0.0.1
    python3 examples/dask_convert.py --workers 3 -o thumbs --results results.jsonl photos/

Every file under the INPUT folders becomes OUTDIR/PATH.jpg, the folders
mirrored as `tavrel -o OUTDIR INPUT...` mirrors them, and a file there that
is no picture (by its signature) is left alone as tavrel's walk leaves it
(or the pairs come from --manifest lines, SOURCE<TAB>DESTINATION as tavrel
reads them). Each Dask
task converts --per-task files through tavrel.convert_many(), which runs
tavrel's batch engine in a child process: every picture gets its time
limit, its memory estimate and a worker process of its own, so a hung
read, a crash or a picture too large for memory costs that picture alone
and never the Dask worker, which cannot stop a task inside native code.

- Workers have one thread: one tavrel run at a time per worker, within
  --memory-limit. Dask counts only its worker's own memory, not tavrel's
  processes, so its limit (--worker-memory here) is a guard above the
  worker's small needs and tavrel's budget is what bounds the pictures.
- Tasks of 20 to 100 files: fewer, larger tasks start tavrel less often;
  smaller ones balance better at the end. The largest files go first.
- Results are taken as each task completes and its future released, so
  that a worker lost later does not make Dask run finished tasks again; a
  task that does run again (its worker died before its result was taken)
  skips what it finished (skip_existing), so no finished file is converted
  twice.
- --results gets one JSON line per file, as tavrel's --results writes
  them (names that are not UTF-8 as \\udcXX, os.fsencode gives their bytes).
"""

import argparse
import json
import os
import subprocess
import sys

import tavrel

def plan(inputs, outdir=None, manifests=(), command=None):
    """The (source, destination) pairs: INPUT files and folders as
    `tavrel -o OUTDIR INPUT...` names them (tavrel --write-manifest: the
    same walk, the same names, and clashes found across the whole job before
    any work is handed out), then manifest lines."""
    pairs = []
    if inputs:
        run = subprocess.run([command or tavrel._command(), "--write-manifest", "-", "-o", outdir, "--", *inputs],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != 0:
            raise RuntimeError(os.fsdecode(run.stderr).strip() or "tavrel --write-manifest failed")
        for line in run.stdout.splitlines():
            source, destination = line.split(b"\t")
            pairs.append((os.fsdecode(source), os.fsdecode(destination)))
    for manifest in manifests:
        with open(manifest, "rb") as f:
            for line in f.read().splitlines():
                if line.strip(b"\r"):
                    source, destination = line.rstrip(b"\r").split(b"\t")
                    if outdir and not os.path.isabs(destination):
                        destination = os.path.join(os.fsencode(outdir), destination)
                    pairs.append((os.fsdecode(source), os.fsdecode(destination)))
    return pairs


def chunks(pairs, per_task):
    """The pairs in tasks of `per_task`, largest files first: a picture
    that takes long starts early rather than run alone at the end."""
    def size(pair):
        try:
            return os.stat(pair[0]).st_size
        except OSError:
            return 0
    ordered = sorted(pairs, key=size, reverse=True)
    return [ordered[i:i + per_task] for i in range(0, len(ordered), per_task)]


def convert_task(pairs, side=500, timeout=60, memory_limit="1G", skip_existing=True, pictures_only=False,
                 command=None):
    """One task: its pairs through tavrel's batch engine, one Result each;
    with pictures_only, files that are no pictures are left alone, as a
    walk of tavrel's own leaves them."""
    return list(tavrel.convert_many(pairs, side, timeout=timeout, memory_limit=memory_limit,
                                    skip_existing=skip_existing, pictures_only=pictures_only, jobs=1,
                                    command=command))


def run(client, pairs, per_task=50, in_flight=None, **options):
    """Yields a tavrel.Result for every pair, as tasks complete on the
    cluster. At most `in_flight` tasks are given to the scheduler at a time
    (default: two per worker thread), so that a job of millions of files
    holds few of them there; each future is released once its results are in."""
    from distributed import as_completed

    if in_flight is None:
        in_flight = 2 * max(1, sum(client.nthreads().values()))
    todo = iter(chunks(pairs, per_task))

    chunk_of = {}  # a future's key -> its pairs and the tries left

    def submit(chunk=None, tries=3):
        chunk = chunk or next(todo, None)
        if chunk is None:
            return None
        future = client.submit(convert_task, chunk, pure=False, **options)
        chunk_of[future.key] = (chunk, tries)
        return future

    started = [f for f in (submit() for _ in range(in_flight)) if f is not None]
    done = as_completed(started)
    del started
    for future in done:
        chunk, tries = chunk_of.pop(future.key)
        if future.status == "finished":
            results = future.result()
            following = submit()
        else:
            # Its workers died under it more often than the scheduler
            # allows (KilledWorker). No picture can do that here, tavrel
            # holds them: it is the machines. It runs again, skipping
            # what it finished, a few times at most.
            error = future.exception()
            if tries > 1:
                results, following = [], submit(chunk, tries - 1)
            else:
                results = [tavrel.Result(s, d, "stopped", reason="not finished: %s" % error) for s, d in chunk]
                following = submit()
        future.release()
        del future
        if following is not None:
            done.add(following)
        yield from results


def record(result):
    """A Result as a JSON line of tavrel's --results form."""
    def name(path):
        return os.fsdecode(os.fspath(path)) if path is not None else None
    return json.dumps({"source": name(result.source), "destination": name(result.destination),
                       "status": result.status, "messages": result.messages, "reason": result.reason,
                       "seconds": result.seconds, "signal": result.signal}) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Square JPEG thumbnails on a Dask cluster, through tavrel.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="address of a running scheduler (tcp://HOST:8786)")
    where.add_argument("--workers", type=int, help="start a cluster of N one-thread workers on 127.0.0.1")
    parser.add_argument("-o", "--output", help="folder for the thumbnails (needed with INPUT folders)")
    parser.add_argument("--manifest", action="append", default=[], help="SOURCE<TAB>DESTINATION lines")
    parser.add_argument("--results", required=True, help="file for one JSON line per picture")
    parser.add_argument("-s", "--side", type=int, default=500)
    parser.add_argument("--per-task", type=int, default=50, help="files per task (20 to 100 suit most jobs)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds per picture")
    parser.add_argument("--memory-limit", default="1G", help="tavrel's budget in each task (e.g. 1G, 1.5G)")
    parser.add_argument("--worker-memory", default="2GiB", help="Dask's limit for each local worker, above it")
    parser.add_argument("--no-skip-existing", dest="skip_existing", action="store_false",
                        help="convert again destinations that are already up-to-date thumbnails")
    parser.add_argument("inputs", nargs="*", metavar="INPUT")
    args = parser.parse_args(argv)
    if args.inputs and not args.output:
        parser.error("INPUT folders need -o OUTDIR")
    from distributed import Client, LocalCluster

    try:
        pairs = plan(args.inputs, args.output, args.manifest)
    except RuntimeError as e:
        parser.exit(2, "dask_convert: %s\n" % e)
    cluster = None
    if args.workers:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               memory_limit=args.worker_memory, dashboard_address=None)
    counts = dict.fromkeys(tavrel.Result.STATUSES, 0)
    with Client(cluster or args.scheduler) as client, open(args.results, "w") as out:
        for result in run(client, pairs, args.per_task, side=args.side, timeout=args.timeout,
                          memory_limit=args.memory_limit, skip_existing=args.skip_existing,
                          pictures_only=bool(args.inputs)):
            out.write(record(result))
            out.flush()
            counts[result.status] += 1
            if not result.ok and result.status != "not-a-picture":
                print("dask_convert: %s" % result, file=sys.stderr)
    if cluster:
        cluster.close()
    print("dask_convert: " + ", ".join("%d %s" % (n, s) for s, n in counts.items() if n or s in ("converted", "failed")),
          file=sys.stderr)
    return 0 if counts["converted"] + counts["skipped"] + counts["not-a-picture"] == len(pairs) else 1


if __name__ == "__main__":
    sys.exit(main())
