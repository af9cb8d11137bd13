"""convert_many(): tavrel's batch engine run from Python, one Result a pair."""

import os
import pickle
import time

import pytest

import tavrel
from pictures import alive, fake_host, jpeg_size, write_bmp


def test_each_pair_gets_its_result_and_paths_come_back_as_given(tmp_path):
    folder = os.fsencode(tmp_path)
    good = write_bmp(tmp_path / "good.bmp", 80, 40, (10, 200, 30))
    odd = write_bmp(folder + b"/caf\xe9.bmp", 30, 60, (200, 10, 30))
    bom = write_bmp(tmp_path / "\ufeffbom.bmp", 20, 20, (0, 0, 200))  # as if a manifest's byte-order mark
    (tmp_path / "text.png").write_bytes(b"not a picture")
    pairs = [
        (bom, tmp_path / "bom.jpg"),
        (str(good), str(tmp_path / "good.jpg")),
        (odd, folder + b"/caf\xe9 \xff.jpg"),
        (tmp_path / "text.png", tmp_path / "text.jpg"),
        (tmp_path / "missing.bmp", tmp_path / "missing.jpg"),
        (tmp_path / "line\nbreak.bmp", tmp_path / "x.jpg"),  # no manifest line can carry it
        ("", tmp_path / "y.jpg"),
    ]
    results = list(tavrel.convert_many(pairs, 64))
    assert sorted(((r.source, r.destination) for r in results), key=repr) == sorted(pairs, key=repr)
    got = {os.fsencode(r.source): r for r in results}
    for source in (bom, good, odd):
        r = got[os.fsencode(source)]
        assert (r.status, r.messages, r.reason, r.signal, r.ok) == ("converted", [], None, None, True)
    assert jpeg_size(folder + b"/caf\xe9 \xff.jpg") == (64, 64)
    assert jpeg_size(tmp_path / "bom.jpg") == (64, 64)
    text = got[os.fsencode(tmp_path / "text.png")]
    assert (text.status, text.messages, text.reason) == ("failed", [str(tmp_path / "text.png"), "hBmp"],
                                                         "not a known picture format")
    assert str(text) == "failed: %s: hBmp (not a known picture format)" % (tmp_path / "text.png")
    assert got[os.fsencode(tmp_path / "missing.bmp")].reason == "no such file"
    line = got[os.fsencode(tmp_path / "line\nbreak.bmp")]
    assert (line.status, line.ok) == ("failed", False)
    assert line.reason == "a control character in a path, which tavrel's manifest cannot carry"
    assert got[b""].reason == "an empty path"
    assert not (tmp_path / "x.jpg").exists() and not (tmp_path / "y.jpg").exists()


def test_skip_existing_leaves_up_to_date_thumbnails_alone(tmp_path):
    source = write_bmp(tmp_path / "a.bmp", 40, 40, (1, 2, 3))
    pairs = [(source, tmp_path / "a.jpg")]
    [first] = tavrel.convert_many(pairs, 32)
    before = os.stat(tmp_path / "a.jpg")
    [again] = tavrel.convert_many(pairs, 32, skip_existing=True)
    [other_side] = tavrel.convert_many(pairs, 48, skip_existing=True)
    assert (first.status, again.status, other_side.status) == ("converted", "skipped", "converted")
    assert before.st_ino != os.stat(tmp_path / "a.jpg").st_ino
    assert jpeg_size(tmp_path / "a.jpg") == (48, 48)


def test_pictures_only_leaves_files_that_are_no_pictures_alone(tmp_path):
    picture = write_bmp(tmp_path / "a.bmp", 30, 30, (1, 2, 3))
    (tmp_path / "notes.txt").write_bytes(b"not a picture")
    (tmp_path / "empty.jpg").write_bytes(b"")
    pairs = [(picture, tmp_path / "a.jpg"), (tmp_path / "notes.txt", tmp_path / "notes.jpg"),
             (tmp_path / "empty.jpg", tmp_path / "empty-thumb.jpg")]
    left = {os.path.basename(r.source): (r.status, r.messages, r.reason, r.ok)
            for r in tavrel.convert_many(pairs, 32, pictures_only=True)}
    assert left == {"a.bmp": ("converted", [], None, True),
                    "notes.txt": ("not-a-picture", [], "not a known picture format", False),
                    "empty.jpg": ("not-a-picture", [], "empty", False)}
    assert sorted(os.listdir(tmp_path)) == ["a.bmp", "a.jpg", "empty.jpg", "notes.txt"]
    failed = {os.path.basename(r.source): r.status for r in tavrel.convert_many(pairs[1:], 32)}
    assert failed == {"notes.txt": "failed", "empty.jpg": "failed"}


def test_clashing_pairs_stop_the_run_before_anything_is_written(tmp_path):
    a = write_bmp(tmp_path / "a.bmp", 20, 20, (1, 2, 3))
    b = write_bmp(tmp_path / "b.bmp", 20, 20, (1, 2, 3))
    c = write_bmp(tmp_path / "c.bmp", 20, 20, (1, 2, 3))
    results = list(tavrel.convert_many([(a, tmp_path / "x.jpg"), (b, tmp_path / "x.jpg"), (c, tmp_path / "c.jpg")]))
    clash = "%s and %s would both write %s" % (a, b, tmp_path / "x.jpg")
    assert sorted((str(r.source), r.status, r.reason) for r in results) == [
        (str(a), "failed", clash), (str(b), "failed", clash),
        (str(c), "stopped", "not started: the run has clashing outputs")]
    assert sorted(os.listdir(tmp_path)) == ["a.bmp", "b.bmp", "c.bmp"]


def test_hangs_and_crashes_cost_their_own_picture_alone(tmp_path):
    command = fake_host(tmp_path / "fake")
    hang = write_bmp(tmp_path / "0hang.bmp", 90, 90, (1, 2, 3))  # the largest: the one worker takes it first
    crash = write_bmp(tmp_path / "1abort.bmp", 60, 60, (1, 2, 3))
    fine = write_bmp(tmp_path / "2fine.bmp", 30, 30, (1, 2, 3))
    pairs = [(p, tmp_path / (p.stem + ".jpg")) for p in (hang, crash, fine)]
    # The limit is there to end the hang the stand-in makes; its other
    # conversions take milliseconds.
    results = {r.source.stem: r for r in tavrel.convert_many(pairs, timeout=3, command=command)}
    assert (results["0hang"].status, results["0hang"].reason, results["0hang"].signal) == \
        ("timed-out", "timed out after 3 s", "SIGKILL")
    assert results["0hang"].seconds >= 3
    assert (results["1abort"].status, results["1abort"].reason, results["1abort"].signal) == \
        ("failed", "the worker crashed (Aborted)", "SIGABRT")
    assert results["2fine"].status == "converted"
    assert sorted(p for p in os.listdir(tmp_path) if p.endswith(".jpg")) == ["2fine.jpg"]


def test_leaving_the_loop_early_stops_the_run_and_leaves_nothing(tmp_path):
    command = fake_host(tmp_path / "fake")
    first = write_bmp(tmp_path / "a.bmp", 90, 90, (1, 2, 3))
    held = write_bmp(tmp_path / "tmphang.bmp", 60, 60, (1, 2, 3))
    never = write_bmp(tmp_path / "c.bmp", 30, 30, (1, 2, 3))
    out = tmp_path / "out"
    out.mkdir()
    results = tavrel.convert_many([(p, out / (p.stem + ".jpg")) for p in (first, held, never)], command=command)
    assert next(results).source == first
    marker = tmp_path / "tmphang.bmp.waiting"
    while not marker.exists():  # then the worker holds its save
        time.sleep(0.001)
    worker = int(marker.read_text())
    assert alive(worker)
    assert any(name.startswith(".tav-%d-" % worker) for name in os.listdir(out))
    results.close()
    assert not alive(worker)
    assert os.listdir(out) == ["a.jpg"]


def test_options_tavrel_refuses_raise_before_anything_is_written(tmp_path):
    source = write_bmp(tmp_path / "a.bmp", 20, 20, (1, 2, 3))
    pairs = [(source, tmp_path / "a.jpg")]
    for options, error in [
        ({"side": 0}, ValueError), ({"jobs": 0}, ValueError), ({"jobs": True}, TypeError),
        ({"timeout": -1}, ValueError), ({"timeout": float("nan")}, ValueError), ({"timeout": "5"}, ValueError),
        ({"memory_limit": 0}, ValueError), ({"memory_limit": True}, TypeError), ({"memory_limit": 1.5}, TypeError),
        ({"memory_limit": "1.5"}, ValueError), ({"memory_limit": "2GB"}, ValueError),
    ]:
        with pytest.raises(error):
            list(tavrel.convert_many(pairs, **options))
        assert not (tmp_path / "a.jpg").exists(), options
    with pytest.raises(ValueError):
        list(tavrel.convert_many([(tmp_path / "a\0.bmp", tmp_path / "a.jpg")]))
    [r] = tavrel.convert_many(pairs, memory_limit="0.5G", timeout=None)
    assert r.status == "converted"


def test_tavrel_is_the_one_named_or_found_beside_the_library(tmp_path, monkeypatch):
    source = write_bmp(tmp_path / "a.bmp", 20, 20, (1, 2, 3))
    beside = os.path.join(os.path.dirname(os.environ["TAVREL_LIBRARY"]), "tavrel")
    assert tavrel._command() == beside
    fake = fake_host(tmp_path / "fake")
    monkeypatch.setenv("TAVREL_COMMAND", str(tmp_path / "no-such-tavrel"))
    with pytest.raises(OSError, match="no-such-tavrel"):
        list(tavrel.convert_many([(source, tmp_path / "a.jpg")]))
    monkeypatch.setenv("TAVREL_COMMAND", fake)
    [r] = tavrel.convert_many([(source, tmp_path / "a.jpg")], 30)
    assert r.status == "converted"
    assert jpeg_size(tmp_path / "a.jpg") == (30, 30)  # the stand-in's grey square: that tavrel ran


def test_results_and_errors_pickle_with_every_field():
    result = tavrel.Result(b"caf\xe9.png", "o.jpg", "failed", ["caf\ufffd.png", "hBmp"], "empty", 0.25, "SIGKILL")
    error = tavrel.TavrelError(["x.png", "hBmp"], "x.png", "no such file")
    for value in (result, error):
        copy = pickle.loads(pickle.dumps(value))
        assert type(copy) is type(value)
        assert vars(copy) == vars(value)
        assert str(copy) == str(value)
    assert str(error) == "x.png; hBmp (no such file)"
