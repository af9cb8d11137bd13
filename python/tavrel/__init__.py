"""Square JPEG thumbnails through libTavrel.so (ctypes, no compiled part).

    import tavrel
    tavrel.convert("photo.png", "thumb.jpg", 300)

    with tavrel.Converter() as converter:
        for source, destination in pairs:
            converter.convert(source, destination)

The library is the one named by the environment variable TAVREL_LIBRARY
when it is set; else the one installed beside this package, else
libTavrel.so.1 (then libTavrel.so) from the library search path.

A failed conversion raises TavrelError carrying the library's messages,
which are taken from the process's standard error while the call runs;
anything else written there meanwhile is passed on. Calls are serialised
with a lock, so a converter may be shared between threads.
"""

import atexit
import ctypes
import operator
import os
import sys
import tempfile
import threading

__all__ = ["Converter", "TavrelError", "convert"]


class TavrelError(Exception):
    """A conversion failed; `messages` are the library's, in order."""

    def __init__(self, messages, source=None):
        self.messages = list(messages)
        self.source = source
        super().__init__("; ".join(self.messages) or "the conversion failed")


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
    names = []
    try:
        from . import _installed

        names.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), _installed.LIBRARY))
    except ImportError:
        pass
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
    """A path as a NUL-terminated UTF-16 buffer."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError("embedded null character in path")
    try:
        data = path.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError:
        # Bytes that were not UTF-8 decode to lone surrogates.
        raise ValueError("path is not valid Unicode: %r" % (path,)) from None
    return (ctypes.c_uint16 * (len(data) // 2)).from_buffer_copy(data)


def _side(side):
    if isinstance(side, bool):
        raise TypeError("side must be an integer, not bool")
    side = operator.index(side)
    if not 1 <= side <= 2**31 - 1:
        raise ValueError("side must be a positive 32-bit integer, not %r" % (side,))
    return side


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
            messages.append(line[len(_PREFIX):].rstrip(b"\n").decode("utf-8", "surrogateescape"))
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

        Paths are str, bytes or path objects. Raises TavrelError with the
        library's messages when the conversion fails.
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
            raise TavrelError(messages, os.fspath(source))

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
    """Converts with the module's converter, started at the first call."""
    global _default
    with _lock:
        if _default is None:
            _default = Converter()
            atexit.register(_default.close)
        converter = _default
    converter.convert(source, destination, side)
