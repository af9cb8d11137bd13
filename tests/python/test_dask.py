"""The Dask recipe (examples/dask_convert.py) on a cluster of this machine:
two one-thread workers on 127.0.0.1."""

import importlib.util
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest
from distributed import Client, LocalCluster

import pictures
import tavrel
from pictures import alive, fake_host, parent_of, write_bmp, write_png

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("dask_convert", ROOT / "examples" / "dask_convert.py")
recipe = importlib.util.module_from_spec(_spec)
sys.modules["dask_convert"] = recipe
_spec.loader.exec_module(recipe)
# The workers cannot import these: their functions travel whole.
for _module in (recipe, pictures, sys.modules[__name__]):
    cloudpickle.register_pickle_by_value(_module)


def cluster():
    return LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, memory_limit="2GiB")


@pytest.fixture(scope="module")
def client():
    with cluster() as c, Client(c) as client:
        yield client


def worker_pids(client):
    return sorted(client.run(os.getpid).values())


def make_tree(root):
    """About 40 files: pictures of every format, and files the library refuses."""
    root = pathlib.Path(root)
    for i in range(12):
        write_bmp(root / "bmp" / ("b%d.bmp" % i), 20 + 37 * i, 300 - 17 * i, (20 * i, 240 - 15 * i, 90))
    for i in range(4):
        write_png(root / "png" / ("p%d.png" % i), 50 + 90 * i, 40 + 60 * i, 30 + 50 * i)
    for fixture in sorted((ROOT / "tests" / "fixtures").rglob("*")):
        if fixture.is_file() and fixture.suffix != ".txt":
            (root / "fixtures" / fixture.parent.name).mkdir(parents=True, exist_ok=True)
            shutil.copy(fixture, root / "fixtures" / fixture.parent.name / fixture.name)
        elif fixture.name == "README.txt":  # not a picture
            (root / "notes" / fixture.parent.name).mkdir(parents=True, exist_ok=True)
            shutil.copy(fixture, root / "notes" / fixture.parent.name / "README.txt")
    sample = (ROOT / "samples" / "sample.jpg").read_bytes()
    (root / "photos").mkdir()
    (root / "photos" / "sample.jpg").write_bytes(sample)
    (root / "photos" / "cut.jpg").write_bytes(sample[:len(sample) // 2])  # the rows that arrived, then white
    (root / "photos" / "cut-header.jpg").write_bytes(sample[:200])
    (root / "bmp" / "short.bmp").write_bytes((root / "bmp" / "b0.bmp").read_bytes()[:40])
    (root / "empty").mkdir()
    (root / "empty" / "a.jpg").write_bytes(b"")
    (root / "empty" / "b.png").write_bytes(b"")
    (root / "big").mkdir()
    with open(root / "big" / "huge.jpg", "wb") as f:
        f.write(sample[:1000])
        f.truncate(10485761)
    folder = os.fsencode(root / "names")
    write_bmp(folder + b"/caf\xe9.bmp", 70, 50, (250, 200, 10))
    write_png(folder + b"/\xff\xfe.png", 33, 66)
    write_bmp(root / "deep" / "er" / "est" / "x.bmp", 45, 45, (0, 0, 0))


def outputs(folder):
    """Each file under `folder`: its bytes, by its path's bytes below it."""
    folder = os.fsencode(folder)
    found = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def test_the_recipe_gives_what_tavrel_gives_and_a_second_run_converts_nothing(client, tmp_path):
    tree, out = tmp_path / "tree", tmp_path / "out"
    make_tree(tree)
    reference = subprocess.run([tavrel._command(), "-q", "-o", str(tmp_path / "ref"), "--results",
                                str(tmp_path / "ref.jsonl"), str(tree)], capture_output=True)
    assert reference.returncode == 1, reference.stderr  # some fail
    expected = {}
    for line in (tmp_path / "ref.jsonl").read_bytes().splitlines():
        r = json.loads(line)
        expected[os.fsencode(r["source"])] = (r["status"], r["messages"], r["reason"])
    assert len(expected) == 40

    pairs = recipe.plan([str(tree)], str(out))
    results = list(recipe.run(client, pairs, per_task=7, skip_existing=True, pictures_only=True))
    records = [json.loads(recipe.record(r)) for r in results]
    assert sorted(os.fsencode(r["source"]) for r in records) == sorted(expected)  # one record each
    got = {os.fsencode(r["source"]): (r["status"], r["messages"], r["reason"]) for r in records}
    assert got == expected
    statuses = sorted(status for status, _, _ in got.values())
    # The README.txt files and the empty ones are no pictures, which a walk leaves alone.
    assert (statuses.count("converted"), statuses.count("failed"), statuses.count("not-a-picture")) == (30, 3, 7)
    assert outputs(out) == outputs(tmp_path / "ref")  # the same files, byte for byte

    before = {name: os.stat(os.path.join(os.fsencode(out), name)) for name in outputs(out)}
    again = {os.fsencode(os.fspath(r.source)): r
             for r in recipe.run(client, pairs, per_task=7, skip_existing=True, pictures_only=True)}
    assert sorted(again) == sorted(expected)
    for source, (status, _, reason) in expected.items():
        assert (again[source].status, again[source].reason) == \
            (("skipped", None) if status == "converted" else (status, reason)), source
    after = {name: os.stat(os.path.join(os.fsencode(out), name)) for name in outputs(out)}
    assert {n: (s.st_ino, s.st_mtime_ns) for n, s in after.items()} == \
        {n: (s.st_ino, s.st_mtime_ns) for n, s in before.items()}


def results_and_their_text(pairs):
    results = list(tavrel.convert_many(pairs, 50))
    return results, [str(r) for r in results]


def convert_in_the_worker(source, destination):
    tavrel.convert(source, destination, 50)


def test_the_plan_is_tavrels_walk_and_refuses_a_clash_before_any_work(tmp_path):
    tree, out = tmp_path / "tree", tmp_path / "out"
    write_bmp(tree / "a.bmp", 5, 5, (1, 2, 3))
    write_bmp(tree / "sub" / "b.bmp", 5, 5, (1, 2, 3))
    (tree / "notes.txt").write_bytes(b"no picture")
    assert sorted(recipe.plan([str(tree)], str(out))) == sorted([
        (str(tree / "a.bmp"), str(out / "a.jpg")),
        (str(tree / "notes.txt"), str(out / "notes.jpg")),
        (str(tree / "sub" / "b.bmp"), str(out / "sub" / "b.jpg")),
    ])
    write_png(tree / "a.png", 5, 5)  # a.jpg again
    with pytest.raises(RuntimeError) as caught:
        recipe.plan([str(tree)], str(out))
    assert "a.jpg" in str(caught.value)
    assert not out.exists()


def test_results_and_errors_cross_a_future_whole(client, tmp_path):
    missing = str(tmp_path / "missing.png")
    [result], [text] = client.submit(results_and_their_text, [(missing, tmp_path / "a.jpg")], pure=False).result()
    assert (result.source, result.status, result.messages, result.reason) == \
        (missing, "failed", [missing, "hBmp"], "no such file")
    assert str(result) == text == "failed: %s: hBmp (no such file)" % missing

    future = client.submit(convert_in_the_worker, missing, str(tmp_path / "b.jpg"), pure=False)
    with pytest.raises(tavrel.TavrelError) as caught:
        future.result()
    assert (caught.value.messages, caught.value.source, caught.value.reason) == \
        ([missing, "hBmp"], missing, "no such file")
    assert str(caught.value) == "%s; hBmp (no such file)" % missing


def in_one_task(pairs, **options):
    return os.getpid(), list(tavrel.convert_many(pairs, **options))


def test_a_hung_conversion_times_out_and_the_task_goes_on_in_the_same_worker(client, tmp_path):
    command = fake_host(tmp_path / "fake")
    hang = write_bmp(tmp_path / "0hang.bmp", 90, 90, (1, 2, 3))  # the largest: first
    following = write_bmp(tmp_path / "next.bmp", 30, 30, (1, 2, 3))
    before = worker_pids(client)
    # The limit only ends the hang the stand-in makes.
    pid, results = client.submit(in_one_task, [(hang, tmp_path / "0hang.jpg"), (following, tmp_path / "next.jpg")],
                                 timeout=2, command=command, pure=False).result()
    assert [(r.source, r.status, r.reason) for r in results] == [
        (hang, "timed-out", "timed out after 2 s"), (following, "converted", None)]
    assert pid in before
    assert worker_pids(client) == before


def test_a_picture_that_cannot_fit_the_memory_limit_fails_and_the_worker_stays(client, tmp_path):
    # 8000 x 8000 takes some 400M to convert: in the worker's own process it
    # would be a good part of its 2GiB; here it is never decoded at all.
    large = write_png(tmp_path / "large.png", 8000, 8000)
    small = write_bmp(tmp_path / "small.bmp", 30, 30, (1, 2, 3))
    before = worker_pids(client)
    pid, results = client.submit(in_one_task, [(large, tmp_path / "large.jpg"), (small, tmp_path / "small.jpg")],
                                 memory_limit="256M", pure=False).result()
    got = {r.source: r for r in results}
    assert got[large].status == "failed"
    assert got[large].reason.startswith("needs about ") and " of memory; the limit of 256M leaves " in got[large].reason
    assert got[large].messages == []  # the library was not asked
    assert got[small].status == "converted"
    assert not (tmp_path / "large.jpg").exists()
    assert pid in before
    assert worker_pids(client) == before


def test_a_worker_killed_mid_run_costs_no_finished_conversion(tmp_path):
    command = fake_host(tmp_path / "fake")
    tree, out = tmp_path / "tree", tmp_path / "out"
    for i in range(23):
        write_bmp(tree / ("n%02d.bmp" % i), 30 + i, 30 + i, (i, 2, 3))
    held = write_bmp(tree / "tmpwait.bmp", 20, 20, (1, 2, 3))  # the smallest: last of the last task
    marker = tmp_path / "tree" / "tmpwait.bmp.waiting"
    pairs = recipe.plan([str(tree)], str(out))
    assert len(pairs) == 24
    with cluster() as c, Client(c) as client:
        results, failure = [], []

        def collect():
            try:
                results.extend(recipe.run(client, pairs, per_task=6, command=command, skip_existing=True))
            except BaseException as e:  # fails the test below rather than vanish with the thread
                failure.append(e)

        collecting = threading.Thread(target=collect)
        collecting.start()
        while not marker.exists():
            time.sleep(0.01)
        worker = int(marker.read_text())
        run = parent_of(worker)  # tavrel, started by the Dask worker
        dask_worker = parent_of(run)
        assert dask_worker in worker_pids(client)
        # The rest is done (each thumbnail appears whole): nothing else is
        # in hand when the worker goes.
        others = [d for _, d in pairs if not d.endswith("tmpwait.jpg")]
        while not all(os.path.exists(d) for d in others):
            time.sleep(0.01)
        finished = {name: os.stat(out / name) for name in os.listdir(out) if name.endswith(".jpg")}
        assert len(finished) == 23
        held_save = out / (".tav-%d-1234.tmp" % worker)
        assert held_save.exists()  # mid-save
        os.kill(dask_worker, signal.SIGKILL)

        # Its tavrel sees its records' reader gone, ends its workers and
        # removes what they left.
        while alive(run):
            time.sleep(0.01)
        assert not alive(worker)
        assert not held_save.exists()
        assert not [n for n in os.listdir(out) if n.endswith(".jpg") and os.path.getsize(out / n) == 0]

        # The task runs again elsewhere and reaches the held picture.
        while not marker.exists() or int(marker.read_text() or 0) in (0, worker):
            time.sleep(0.01)
        (tmp_path / "tree" / "tmpwait.bmp.go").write_text("go")
        collecting.join()
    assert not failure, failure
    assert sorted(os.fspath(r.source) for r in results) == sorted(source for source, _ in pairs)
    by_name = {os.path.basename(r.destination): r for r in results}
    assert by_name["tmpwait.jpg"].status == "converted"
    assert all(r.status in ("converted", "skipped") for r in results), [str(r) for r in results]
    # What was finished before the kill is untouched since, and the task
    # that ran again skipped it.
    assert [r for r in results if r.status == "skipped"]
    for name, st in finished.items():
        now = os.stat(out / name)
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name
    assert sorted(os.listdir(out)) == sorted(os.path.basename(d) for _, d in pairs)  # no temporary file
