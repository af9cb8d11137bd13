"""Small picture files and a stand-in tavrel for the binding's tests."""

import os
import pathlib
import shutil
import struct
import zlib

import tavrel


def write_bmp(path, width, height, rgb):
    """An uncompressed 24-bit BMP of one colour."""
    stride = (width * 3 + 3) & ~3
    row = bytes([rgb[2], rgb[1], rgb[0]]) * width + b"\0" * (stride - width * 3)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    pathlib.Path(os.fsdecode(path)).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(os.fsdecode(path)).write_bytes(header + info + pixels)
    return path


def write_png(path, width, height, grey=90):
    """An 8-bit grey PNG of one shade: tiny as a file, its header's size as a picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = (b"\0" + bytes([grey]) * width) * height
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    pathlib.Path(os.fsdecode(path)).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(os.fsdecode(path)).write_bytes(data)
    return path


def jpeg_size(path):
    """(width, height) from a JPEG's frame header."""
    data = pathlib.Path(os.fsdecode(path)).read_bytes()
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    at = 2
    while at + 4 <= len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header")


def fake_host(folder):
    """A copy of tavrel beside the stand-in library of tests/cli/fake_library.cpp
    (named by TAVREL_FAKE_LIBRARY), whose conversions hang, wait for a file or
    leave a temporary file when the source's name says so: the tavrel to give
    convert_many as its command."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(tavrel._command(), folder / "tavrel")
    shutil.copy(os.environ["TAVREL_FAKE_LIBRARY"], folder / "libTavrel.so.1")
    return str(folder / "tavrel")


def parent_of(pid):
    """The parent's pid, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def alive(pid):
    """True while the process runs (not gone, nor a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
