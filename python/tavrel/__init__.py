"""Square JPEG thumbnails through libTavrel.so (ctypes, no compiled part).

    import tavrel
    tavrel.convert("photo.png", "thumb.jpg", 300)

    with tavrel.Converter() as converter:
        for source, destination in pairs:
            converter.convert(source, destination)

The library is the one named by the environment variable TAVREL_LIBRARY
when it is set; else the one installed beside this package (or, run from a
checkout, build/release/bin/ then build/run/bin/), else libTavrel.so.1 (then
libTavrel.so) from the library search path.

A failed conversion raises TavrelError carrying the library's messages,
which are taken from the process's standard error while the call runs
(anything else written there meanwhile is passed on), and a reason when the
files show one, as the command-line tavrel gives it: "no such file", "not a
regular file", "empty", "larger than 10,485,760 bytes, the library's limit",
"not a known picture format", "damaged or unsupported picture"; for a file
that could not be written, the destination folder missing or not writable,
or the destination not a regular file. Calls are serialised
with a lock, so a converter may be shared between threads.
"""

import atexit
import ctypes
import errno
import operator
import os
import re
import stat
import sys
import tempfile
import threading

__all__ = ["Converter", "TavrelError", "convert"]


class TavrelError(Exception):
    """A conversion failed; `messages` are the library's, in order, and
    `reason` what the files show about why (None when they show nothing)."""

    def __init__(self, messages, source=None, reason=None):
        self.messages = list(messages)
        self.source = source
        self.reason = reason
        text = "; ".join(self.messages) or "the conversion failed"
        super().__init__(text + (" (%s)" % reason if reason else ""))


# The library keeps one converter per process and its calls must not
# overlap; everything below runs under this lock.
_lock = threading.RLock()
_lib = None
_users = 0  # open Converter objects; the library's converter lives while > 0
_default = None
_capture = None

_PREFIX = b"Tavrel: "


def _candidates():
    explicit = os.environ.get("TAVREL_LIBRARY")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    names = []
    try:
        from . import _installed

        names.append(os.path.join(here, _installed.LIBRARY))
    except ImportError:
        # Run from a checkout (PYTHONPATH=python): the builds of scripts/test
        # and scripts/run.
        checkout = os.path.dirname(os.path.dirname(here))
        for build in ("release", "run"):
            built = os.path.join(checkout, "build", build, "bin", "libTavrel.so.1")
            if os.path.exists(built):
                names.append(built)
    return names + ["libTavrel.so.1", "libTavrel.so"]


def _library():
    global _lib
    with _lock:
        if _lib is None:
            errors = []
            for name in _candidates():
                try:
                    lib = ctypes.CDLL(name)
                except OSError as e:
                    errors.append(str(e))
                    continue
                wide = ctypes.POINTER(ctypes.c_uint16)
                lib.InitConvertSquareJpegImage.argtypes = []
                lib.InitConvertSquareJpegImage.restype = ctypes.c_int
                lib.ConvertSquareJpegImage.argtypes = [wide, wide, ctypes.c_int32]
                lib.ConvertSquareJpegImage.restype = ctypes.c_int
                lib.ExitConvertSquareJpegImage.argtypes = []
                lib.ExitConvertSquareJpegImage.restype = None
                _lib = lib
                break
            else:
                raise OSError("cannot load libTavrel: " + "; ".join(errors))
        return _lib


def _wide(path):
    """A path as a NUL-terminated UTF-16 buffer. A name is bytes: a str is
    encoded as os.fsencode does, and each byte that is not UTF-8 travels as
    a lone U+DC80..U+DCFF, which the library turns back into that byte."""
    path = os.fspath(path)
    if isinstance(path, str):
        try:
            path = os.fsencode(path)
        except UnicodeEncodeError:
            # A lone surrogate that stands for no byte.
            raise ValueError("path has no file-name form: %r" % (path,)) from None
    if b"\0" in path:
        raise ValueError("embedded null character in path")
    data = path.decode("utf-8", "surrogateescape").encode("utf-16-le", "surrogatepass") + b"\0\0"
    return (ctypes.c_uint16 * (len(data) // 2)).from_buffer_copy(data)


def _side(side):
    if isinstance(side, bool):
        raise TypeError("side must be an integer, not bool")
    side = operator.index(side)
    if not 1 <= side <= 2**31 - 1:
        raise ValueError("side must be a positive 32-bit integer, not %r" % (side,))
    return side


# A message box is one line: the library shows control characters and the
# backslash escaped (\\n \\r \\t \\\\ and \\xHH); the messages hold the text
# as it was.
_ESCAPE = re.compile(r"\\(?:([nrt\\])|x([0-9a-fA-F]{2}))")
_ESCAPED = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}


def _unescape(text):
    if "\\" not in text:
        return text
    return _ESCAPE.sub(lambda m: _ESCAPED[m.group(1)] if m.group(1) else chr(int(m.group(2), 16)), text)


# Why a conversion failed, from what the files show; the same checks as the
# command-line tavrel makes (cli/reason.cpp).
_LIMIT = 10485760
_STEPS = ("hBmp", "bClone", "bMakeTemp", "bMakeSquare", "bSaveSquare")
_PNG = b"\x89PNG\r\n\x1a\n"


def _known_format(path, size):
    """True when the file starts with a signature the library reads."""
    try:
        with open(path, "rb") as f:
            h = f.read(32)
            if (h[:3] == b"\xff\xd8\xff" or h[:8] == _PNG or
                    (h[:4] == b"GIF8" and h[4:5] in (b"7", b"9") and h[5:6] == b"a") or
                    (len(h) >= 12 and h[:4] == b"RIFF" and h[8:12] == b"WEBP")):
                return True
            if len(h) >= 8 and h[:2] in (b"II", b"MM"):
                order = "little" if h[:2] == b"II" else "big"
                version, offset_size = int.from_bytes(h[2:4], order), int.from_bytes(h[4:6], order)
                if version == 42 or (version == 43 and offset_size == 8 and h[6:8] == b"\0\0"):
                    return True
            if len(h) >= 18 and h[:2] == b"BM" and \
                    int.from_bytes(h[14:18], "little") in (12, 40, 52, 56, 64, 108, 124):
                return True
            if len(h) >= 22:
                le = lambda b: int.from_bytes(b, "little")  # noqa: E731
                kind, count = le(h[2:4]), le(h[4:6])
                if le(h[0:2]) != 0 or kind not in (1, 2) or not 0 < count <= 256:
                    return False
                if kind == 1 and (le(h[10:12]) > 1 or le(h[12:14]) not in (0, 1, 2, 4, 8, 16, 24, 32)):
                    return False
                length, offset = le(h[14:18]), le(h[18:22])
                if length == 0 or offset < 6 + 16 * count or offset > size - 4:
                    return False
                f.seek(offset)
                p = f.read(4)
                return len(p) == 4 and (p == _PNG[:4] or le(p) in (12, 40, 52, 56, 108, 124))
    except OSError:
        return False
    return False


def _source_reason(source):
    try:
        st = os.stat(source)
    except (FileNotFoundError, NotADirectoryError):
        return "no such file"
    except OSError as e:
        return "cannot be read: " + (e.strerror or str(e))
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    if st.st_size == 0:
        return "empty"
    if st.st_size > _LIMIT:
        return "larger than 10,485,760 bytes, the library's limit"
    if not os.access(source, os.R_OK):
        return "cannot be read: " + os.strerror(errno.EACCES)
    if not _known_format(source, st.st_size):
        return "not a known picture format"
    return "damaged or unsupported picture"


def _destination_reason(destination):
    try:
        if not stat.S_ISREG(os.stat(destination).st_mode):
            return "the destination is not a regular file"
    except OSError:
        pass
    folder = os.path.dirname(destination) or (b"." if isinstance(destination, bytes) else ".")
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return "the destination folder does not exist"
    except NotADirectoryError:
        return "the destination folder is not a folder"
    except OSError as e:
        return "the destination folder cannot be reached: " + (e.strerror or str(e))
    if not stat.S_ISDIR(st.st_mode):
        return "the destination folder is not a folder"
    # The JPEG is written beside the destination first, then put in its place.
    if not os.access(folder, os.W_OK | os.X_OK):
        return "the destination folder is not writable"
    try:
        if os.statvfs(folder).f_bavail == 0:
            return "the destination's file system is full"
    except OSError:
        pass
    return None


def _failure_reason(source, destination, messages):
    step = next((m for m in reversed(messages) if m in _STEPS), None)
    if step == "hBmp":
        return _source_reason(source)
    if step == "bSaveSquare":
        return _destination_reason(destination)
    return None


def _write_fd2(data):
    while data:
        try:
            n = os.write(2, data)
        except OSError:
            return
        data = data[n:]


_handled = 0  # bytes of the capture file already read


def _pass_on_late_output():
    """Another thread's write to fd 2 that began just before a call gave fd 2
    back can land in the capture file after it was read: pass it on."""
    global _handled
    if _capture is None:
        return
    fd = _capture.fileno()
    end = os.lseek(fd, 0, os.SEEK_CUR)
    if end > _handled:
        _write_fd2(os.pread(fd, end - _handled, _handled))
        _handled = end


def _empty_capture():
    global _handled
    _pass_on_late_output()
    fd = _capture.fileno()
    os.ftruncate(fd, 0)
    os.lseek(fd, 0, os.SEEK_SET)
    _handled = 0


def _call(function, *args):
    """Calls into the library with fd 2 caught; (result, its messages)."""
    global _capture, _handled
    if _capture is None:
        _capture = tempfile.TemporaryFile()
        atexit.register(_pass_on_late_output)
    else:
        # Emptied only now, not right after the last call: a late write
        # would otherwise be cut off with it.
        _empty_capture()
    fd = _capture.fileno()
    try:
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass
    try:
        saved = os.dup(2)
    except OSError:
        saved = None  # fd 2 closed: nothing of anyone else's to keep
    os.dup2(fd, 2)
    try:
        result = function(*args)
    finally:
        if saved is None:
            os.close(2)
        else:
            os.dup2(saved, 2)
            os.close(saved)
    size = os.lseek(fd, 0, os.SEEK_CUR)
    data = os.pread(fd, size, 0) if size else b""
    _handled = size
    messages, other = [], []
    for line in data.splitlines(keepends=True):
        if line.startswith(_PREFIX):
            messages.append(_unescape(line[len(_PREFIX):].rstrip(b"\n").decode("utf-8", "surrogateescape")))
        else:
            other.append(line)
    if other and saved is not None:
        _write_fd2(b"".join(other))
    if saved is not None:
        _pass_on_late_output()
    return result, messages


def _start():
    global _users
    with _lock:
        lib = _library()
        if _users == 0:
            ok, messages = _call(lib.InitConvertSquareJpegImage)
            if ok != 1:
                raise TavrelError(messages or ["the converter could not start"])
        _users += 1


def _stop():
    global _users
    with _lock:
        _users -= 1
        if _users == 0:
            _call(_lib.ExitConvertSquareJpegImage)


class Converter:
    """The library's converter, started on creation and ended by close()
    or at the end of a `with` block.

    Like the library, a converter remembers the last side it was given
    (500 until then) and uses it when convert() is called without one.
    Converters share the process's one library converter, which lives while
    any of them is open.
    """

    def __init__(self):
        self._side = 500
        self._open = False
        _start()
        self._open = True

    def convert(self, source, destination, side=None):
        """Writes `destination`, a square JPEG of the picture in `source`.

        Paths are str, bytes or path objects; any Linux name works, bytes
        that are not UTF-8 included (as os.fsencode gives them). Raises
        TavrelError with the library's messages when the conversion fails.
        """
        if side is not None:
            side = _side(side)
        src, dst = _wide(source), _wide(destination)
        with _lock:
            if not self._open:
                raise ValueError("convert() on a closed Converter")
            if side is not None:
                self._side = side
            ok, messages = _call(_lib.ConvertSquareJpegImage, src, dst, self._side)
        if ok != 1:
            raise TavrelError(messages, os.fspath(source),
                              _failure_reason(os.fspath(source), os.fspath(destination), messages))

    def close(self):
        with _lock:
            if self._open:
                self._open = False
                _stop()

    @property
    def closed(self):
        return not self._open

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def convert(source, destination, side=None):
    """Converts with the module's converter, started at the first call.

    Like Converter.convert(), the side persists: a call without one uses the
    last side given to this function (500 until then).
    """
    global _default
    with _lock:
        if _default is None:
            _default = Converter()
            atexit.register(_default.close)
        converter = _default
    converter.convert(source, destination, side)
