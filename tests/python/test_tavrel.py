"""The Python binding over the built library (TAVREL_LIBRARY names it)."""

import os
import pathlib
import struct
import subprocess
import sys
import threading
import zlib

import pytest

import tavrel


def write_bmp(path, width, height, rgb):
    """An uncompressed 24-bit BMP of one colour."""
    stride = (width * 3 + 3) & ~3
    row = bytes([rgb[2], rgb[1], rgb[0]]) * width + b"\0" * (stride - width * 3)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    pathlib.Path(path).write_bytes(header + info + pixels)
    return path


def jpeg_size(path):
    """(width, height) from a JPEG's frame header."""
    data = pathlib.Path(path).read_bytes()
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    at = 2
    while at + 4 <= len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header")


@pytest.fixture
def picture(tmp_path):
    return write_bmp(tmp_path / "wide.bmp", 800, 600, (200, 30, 40))


@pytest.mark.parametrize("kind", ["str", "path", "bytes"])
def test_converts_every_kind_of_path_including_names_outside_ascii(tmp_path, kind):
    # U+1F600 needs a surrogate pair in UTF-16.
    source = write_bmp(tmp_path / "ph\u00f6t\U0001F600.bmp", 300, 200, (10, 200, 30))
    destination = tmp_path / "d\u00e9st\U0001F600.jpg"
    make = {"str": str, "path": lambda p: p, "bytes": os.fsencode}[kind]
    tavrel.convert(make(source), make(destination), 120)
    assert jpeg_size(destination) == (120, 120)


@pytest.mark.parametrize("kind", ["bytes", "str", "path"])
def test_names_that_are_not_utf8_keep_their_bytes(tmp_path, kind):
    folder = os.fsencode(tmp_path)
    source = folder + b"/caf\xe9.bmp"
    write_bmp(os.fsdecode(source), 90, 60, (10, 200, 30))
    make = {"bytes": lambda b: b, "str": os.fsdecode, "path": lambda b: pathlib.Path(os.fsdecode(b))}[kind]
    tavrel.convert(make(source), make(folder + b"/caf\xe9 \xff.jpg"), 40)
    assert jpeg_size(os.fsdecode(folder + b"/caf\xe9 \xff.jpg")) == (40, 40)
    assert sorted(os.listdir(folder)) == [b"caf\xe9 \xff.jpg", b"caf\xe9.bmp"]


def test_a_missing_name_that_is_not_utf8_is_reported_with_its_reason(tmp_path):
    missing = os.fsencode(tmp_path) + b"/n\xe9.png"
    with pytest.raises(tavrel.TavrelError) as caught:
        tavrel.convert(missing, tmp_path / "out.jpg", 300)
    # The message box shows the byte replaced, as for display.
    assert caught.value.messages == [os.fsdecode(tmp_path) + "/n\ufffd.png", "hBmp"]
    assert caught.value.reason == "no such file"
    assert caught.value.source == missing


def test_failure_raises_with_the_library_messages_and_nothing_reaches_stderr(tmp_path, capfd):
    missing = tmp_path / "n\u00e4me.png"
    with pytest.raises(tavrel.TavrelError) as caught:
        tavrel.convert(missing, tmp_path / "out.jpg", 300)
    assert caught.value.messages == [str(missing), "hBmp"]
    assert caught.value.source == str(missing)
    assert "hBmp" in str(caught.value)
    assert not (tmp_path / "out.jpg").exists()
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_the_side_is_kept_per_converter_and_starts_at_500(tmp_path, picture):
    with tavrel.Converter() as first:
        first.convert(picture, tmp_path / "a.jpg")
        first.convert(picture, tmp_path / "b.jpg", side=64)
        first.convert(picture, tmp_path / "c.jpg")
        with tavrel.Converter() as second:
            second.convert(picture, tmp_path / "d.jpg")
        first.convert(picture, tmp_path / "e.jpg")
    sizes = [jpeg_size(tmp_path / (n + ".jpg"))[0] for n in "abcde"]
    assert sizes == [500, 64, 64, 500, 64]


def test_a_closed_converter_refuses_to_convert(tmp_path, picture):
    with tavrel.Converter() as converter:
        pass
    assert converter.closed
    with pytest.raises(ValueError):
        converter.convert(picture, tmp_path / "x.jpg")
    assert not (tmp_path / "x.jpg").exists()
    converter.close()  # twice is harmless


@pytest.mark.parametrize(
    "source, side, error",
    [
        ("ok", 0, ValueError),
        ("ok", -5, ValueError),
        ("ok", 2**31, ValueError),
        ("ok", "300", TypeError),
        ("ok", True, TypeError),
        ("a\0b.bmp", 100, ValueError),
        (b"a\0b.bmp", 100, ValueError),
        ("\ud800.bmp", 100, ValueError),  # lone surrogates that stand for no byte
        ("a\udc7f.bmp", 100, ValueError),
        (42, 100, TypeError),
    ],
)
def test_bad_arguments_are_refused_before_the_library_sees_them(tmp_path, picture, capfd, source, side, error):
    if source == "ok":
        source = picture
    with pytest.raises(error):
        tavrel.convert(source, tmp_path / "out.jpg", side)
    assert not (tmp_path / "out.jpg").exists()
    assert capfd.readouterr().err == ""


def test_other_output_on_stderr_during_calls_is_kept(tmp_path, picture, capfd):
    stop = threading.Event()
    written = []

    def chatter():
        n = 0
        while not stop.is_set() or n < 50:
            line = "chatter %d\n" % n
            os.write(2, line.encode())
            written.append(line)
            n += 1

    thread = threading.Thread(target=chatter)
    thread.start()
    failures = 0
    for i in range(30):
        try:
            tavrel.convert(picture if i % 2 else tmp_path / "missing.bmp", tmp_path / ("o%d.jpg" % i), 50)
        except tavrel.TavrelError:
            failures += 1
    stop.set()
    thread.join()
    err = capfd.readouterr().err
    assert failures == 15
    assert sorted(err.splitlines(keepends=True)) == sorted(written)
    assert "Tavrel:" not in err


def test_threads_sharing_the_module_get_their_own_results(tmp_path):
    sources = [write_bmp(tmp_path / ("s%d.bmp" % i), 100 + 10 * i, 80, (i * 20, 100, 50)) for i in range(8)]
    results = {}

    def work(i):
        try:
            for k in range(5):
                source = sources[i] if k % 2 == 0 else tmp_path / ("absent%d-%d.png" % (i, k))
                try:
                    tavrel.convert(source, tmp_path / ("t%d-%d.jpg" % (i, k)), 40 + i)
                    results[(i, k)] = "ok"
                except tavrel.TavrelError as e:
                    results[(i, k)] = e.messages
        except Exception as e:  # a bug here must fail the test, not vanish in a thread
            results[(i, "error")] = e

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 40
    for (i, k), outcome in results.items():
        if k % 2 == 0:
            assert outcome == "ok"
            # Whatever the other threads passed, the side is that of this call.
            assert jpeg_size(tmp_path / ("t%d-%d.jpg" % (i, k))) == (40 + i, 40 + i)
        else:
            assert outcome == [str(tmp_path / ("absent%d-%d.png" % (i, k))), "hBmp"]


def test_the_library_named_by_the_environment_is_the_one_loaded(tmp_path, picture):
    script = (
        "import tavrel, sys\n"
        "try:\n"
        "    tavrel.convert(sys.argv[1], sys.argv[2], 50)\n"
        "except OSError as e:\n"
        "    print('OSError', e)\n"
        "else:\n"
        "    print('converted')\n"
    )
    env = dict(os.environ, TAVREL_LIBRARY=str(tmp_path / "no-such-libTavrel.so"))
    run = subprocess.run([sys.executable, "-c", script, str(picture), str(tmp_path / "o.jpg")], env=env,
                         capture_output=True, text=True, check=True)
    assert run.stdout.startswith("OSError") and "no-such-libTavrel.so" in run.stdout
    assert not (tmp_path / "o.jpg").exists()

    env["TAVREL_LIBRARY"] = os.environ["TAVREL_LIBRARY"]
    run = subprocess.run([sys.executable, "-c", script, str(picture), str(tmp_path / "o.jpg")], env=env,
                         capture_output=True, text=True, check=True)
    assert run.stdout == "converted\n"
    assert jpeg_size(tmp_path / "o.jpg") == (50, 50)


def test_a_path_with_control_characters_comes_back_as_it_was(tmp_path, capfd):
    # Shown escaped, one line per box: the second line must not pass for a
    # message of its own.
    for name in ["x\nTavrel: bSaveSquare.png", "tab\there\r.png", "esc\x1b[2K\x7f.png", "back\\n\\x41.png"]:
        missing = tmp_path / name
        with pytest.raises(tavrel.TavrelError) as caught:
            tavrel.convert(missing, tmp_path / "out.jpg", 50)
        assert caught.value.messages == [str(missing), "hBmp"]
        assert caught.value.reason == "no such file"
    assert capfd.readouterr().err == ""


def test_the_error_says_why_from_the_files(tmp_path, picture):
    (tmp_path / "empty.png").write_bytes(b"")
    with open(tmp_path / "huge.jpg", "wb") as f:
        f.truncate(10485761)
    (tmp_path / "limit.jpg").write_bytes(b"x" * 10485760)  # read, and no picture in it
    (tmp_path / "text.png").write_bytes(b"hello, not a picture")
    damaged = bytearray(pathlib.Path(picture).read_bytes())
    damaged[28:30] = b"\0\0"  # zero bits per pixel
    (tmp_path / "damaged.bmp").write_bytes(bytes(damaged))
    (tmp_path / "plain").write_bytes(b"1")
    (tmp_path / "folder.jpg").mkdir()
    out = tmp_path / "o.jpg"
    cases = [
        (tmp_path / "missing.png", out, "hBmp", "no such file"),
        (tmp_path / "plain" / "x.png", out, "hBmp", "no such file"),
        (tmp_path, out, "hBmp", "not a regular file"),
        (tmp_path / "empty.png", out, "hBmp", "empty"),
        (tmp_path / "huge.jpg", out, "hBmp", "larger than 10,485,760 bytes, the library's limit"),
        (tmp_path / "limit.jpg", out, "hBmp", "not a known picture format"),
        (tmp_path / "text.png", out, "hBmp", "not a known picture format"),
        # The library's own header reader names what is wrong.
        (tmp_path / "damaged.bmp", out, "hBmp", "BMP bit depth: a variant the library does not decode"),
        (picture, tmp_path / "no" / "such" / "o.jpg", "bSaveSquare", "the destination folder does not exist"),
        (picture, tmp_path / "plain" / "o.jpg", "bSaveSquare", "the destination folder is not a folder"),
        (picture, tmp_path / "folder.jpg", "bSaveSquare", "the destination is not a regular file"),
    ]
    for source, destination, step, reason in cases:
        with pytest.raises(tavrel.TavrelError) as caught:
            tavrel.convert(os.fsencode(source) if step == "bSaveSquare" else source, destination, 50)
        assert caught.value.messages[-1] == step, source
        assert caught.value.reason == reason, source
        assert str(caught.value).endswith(step + " (" + reason + ")")
    assert not out.exists()


def test_the_reason_comes_from_tavrels_header_reader_or_is_none(tmp_path, monkeypatch):
    png = tmp_path / "crc.png"
    # A PNG's IHDR with its width changed after its checksum was made.
    header = b"\x89PNG\r\n\x1a\n" + (13).to_bytes(4, "big") + b"IHDR" + (9).to_bytes(4, "big") + \
        (9).to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    header += (zlib.crc32(header[12:29]) ^ 1).to_bytes(4, "big")
    png.write_bytes(header)
    with pytest.raises(tavrel.TavrelError) as caught:
        tavrel.convert(png, tmp_path / "o.jpg", 50)
    assert caught.value.reason == "IHDR chunk: bad CRC, damaged after it was written"
    # Without a tavrel to ask, the error says only what the library said.
    monkeypatch.setenv("TAVREL_COMMAND", str(tmp_path / "no-such-tavrel"))
    with pytest.raises(tavrel.TavrelError) as caught:
        tavrel.convert(png, tmp_path / "o.jpg", 50)
    assert caught.value.reason is None
    assert str(caught.value) == "%s; hBmp" % png
