"""Square JPEG thumbnails through libTavrel.so (ctypes, no compiled part).

    import tavrel
    tavrel.convert("photo.png", "thumb.jpg", 300)

    with tavrel.Converter() as converter:
        for source, destination in pairs:
            converter.convert(source, destination)

    for result in tavrel.convert_many(pairs, 300, timeout=30, memory_limit="2G"):
        print(result.status, result.source, result.reason)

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

convert_many() runs the command-line tavrel's batch engine in a child
process instead: each picture gets its time limit, its share of a memory
budget and a worker process of its own (a crash or a hang costs that
picture alone), and nothing of the library runs in the calling process.
tavrel is the program named by TAVREL_COMMAND when it is set; else the
tavrel beside the library found as above (a build's bin/ folder), or the
one installed with this package; else tavrel on PATH.
"""

import atexit
import collections
import ctypes
import json
import math
import operator
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

__all__ = ["Converter", "Result", "TavrelError", "convert", "convert_many"]


class TavrelError(Exception):
    """A conversion failed; `messages` are the library's, in order, and
    `reason` what the files show about why (None when they show nothing)."""

    def __init__(self, messages, source=None, reason=None):
        self.messages = list(messages)
        self.source = source
        self.reason = reason
        text = "; ".join(self.messages) or "the conversion failed"
        super().__init__(text + (" (%s)" % reason if reason else ""))

    # Unpickling (another process, a cluster's future) calls the class with
    # what this gives: its own arguments, not the text BaseException keeps.
    def __reduce__(self):
        return (type(self), (self.messages, self.source, self.reason), self.__dict__)


class Result:
    """How one pair given to convert_many() ended.

    `source` and `destination` are the pair as given; `status` is one of
    "converted", "skipped" (an up-to-date thumbnail was there, with
    skip_existing), "failed", "timed-out", "stopped" (the run ended before
    the picture did: a signal, or other pairs that clash) and
    "not-a-picture" (no picture format's signature, with pictures_only:
    left alone); `messages` the library's, `reason` tavrel's word on
    why (None when it has none), `seconds` the worker's time on it and
    `signal` what ended the worker that held it ("SIGKILL"), or None.
    """

    STATUSES = ("converted", "skipped", "failed", "timed-out", "stopped", "not-a-picture")

    def __init__(self, source, destination, status, messages=(), reason=None, seconds=0.0, signal=None):
        self.source = source
        self.destination = destination
        self.status = status
        self.messages = list(messages)
        self.reason = reason
        self.seconds = seconds
        self.signal = signal

    @property
    def ok(self):
        """True when the destination holds the thumbnail."""
        return self.status in ("converted", "skipped")

    def __str__(self):
        shown = os.fsdecode(os.fspath(self.source))
        text = "%s: %s" % (self.status, shown)
        # The library names the source in its first box, as tavrel's lines leave out.
        messages = self.messages[1:] if len(self.messages) > 1 and self.messages[0] == shown else self.messages
        if messages:
            text += ": " + "; ".join(messages)
        return text + (" (%s)" % self.reason if self.reason else "")

    def __repr__(self):
        return "Result(%r, %r, %r, messages=%r, reason=%r, seconds=%r, signal=%r)" % (
            self.source, self.destination, self.status, self.messages, self.reason, self.seconds, self.signal)

    def __eq__(self, other):
        if not isinstance(other, Result):
            return NotImplemented
        return vars(self) == vars(other)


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
    data = _name(path).decode("utf-8", "surrogateescape").encode("utf-16-le", "surrogatepass") + b"\0\0"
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
_STEPS = ("hBmp", "bClone", "bMakeTemp", "bMakeSquare", "bSaveSquare")
# A header read of a file that hangs (a stalled share) gives no reason.
_IDENTIFY_SECONDS = 30


def _source_reason(source):
    """Why the library would not load `source`, as `tavrel --identify` tells
    it from the library's own header readers; None when tavrel cannot say."""
    try:
        run = subprocess.run([_command(), "--identify", "--", _name(source)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=_IDENTIFY_SECONDS)
        record = json.loads(run.stdout.decode("utf-8", "surrogateescape").splitlines()[0])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError):
        return None
    if record.get("status") == "picture":
        # Its header reads, so what failed came later, in its pixel data.
        return "damaged or unsupported picture"
    return record.get("text")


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


def _commands():
    explicit = os.environ.get("TAVREL_COMMAND")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    # A build keeps tavrel beside the library.
    names = [os.path.join(os.path.dirname(name), "tavrel") for name in _candidates() if os.path.dirname(name)]
    try:
        from . import _installed

        names.append(os.path.join(here, _installed.COMMAND))
    except (ImportError, AttributeError):
        pass
    on_path = shutil.which("tavrel")
    return names + ([on_path] if on_path else [])


def _command():
    names = _commands()
    for name in names:
        if os.path.isfile(name) and os.access(name, os.X_OK):
            return name
    raise OSError("cannot find the tavrel command (tried %s); TAVREL_COMMAND names it" % ", ".join(names or ["PATH"]))


def _name(path):
    """A path's bytes, as the file system takes them."""
    path = os.fspath(path)
    if isinstance(path, str):
        try:
            path = os.fsencode(path)
        except UnicodeEncodeError:
            # A lone surrogate that stands for no byte.
            raise ValueError("path has no file-name form: %r" % (path,)) from None
    if b"\0" in path:
        raise ValueError("embedded null character in path")
    return path


# What a manifest line cannot hold: its separators, and the other control
# characters tavrel refuses there.
_UNCARRIED = re.compile(rb"[\x00-\x1f\x7f]")


def _option(value, name):
    if isinstance(value, bool):
        raise TypeError("%s must be a number, not bool" % name)


def convert_many(pairs, side=500, *, timeout=60, memory_limit=None, skip_existing=False, pictures_only=False, jobs=1,
                 command=None):
    """Converts each (source, destination) pair with tavrel's batch engine,
    run as a child process, and yields a Result for every pair, in the
    order they end.

    Each picture's header is read and its conversion done by one of `jobs`
    worker processes, under a time limit of `timeout` seconds (None or 0:
    none), and admitted within `memory_limit` for all workers together
    (bytes, or tavrel's form: "512M", "1.3G"; None: half of the memory
    available when the run starts). A worker that crashes or runs out of
    time is killed and replaced; its picture alone fails, and what it left
    of its save is removed. With skip_existing, a destination that is
    already a whole thumbnail of this side, newer than its source, is left
    alone ("skipped"): a run that was cut short goes on where it stopped.
    With pictures_only, a source that has no picture format's signature (a
    folder's notes, an empty file) is left alone ("not-a-picture"), as
    tavrel's folder walks leave it, rather than failed.

    Paths are str, bytes or path objects, relative ones from the current
    folder. A path with a control character in it (a newline, a tab)
    cannot travel in tavrel's manifest: its pair fails with that reason.
    Pairs that would write the same file, or over another's source, stop
    the run before anything is done: those are "failed", naming the clash,
    and the others "stopped". Raises ValueError for an option tavrel
    refuses, OSError when tavrel cannot be found or cannot start. Leaving
    the loop early stops the run: the pictures in hand are abandoned and
    nothing of theirs is left behind.
    """
    side = _side(side)
    _option(jobs, "jobs")
    jobs = operator.index(jobs)
    if not 1 <= jobs <= 256:
        raise ValueError("jobs must be from 1 to 256, not %r" % (jobs,))
    if timeout is None:
        timeout = 0
    _option(timeout, "timeout")
    if not (isinstance(timeout, (int, float)) and math.isfinite(timeout) and timeout >= 0):
        raise ValueError("timeout must be a number of seconds, 0 or None for no limit, not %r" % (timeout,))
    args = [command or _command(), "-q", "-s", str(side), "-j", str(jobs), "--timeout", repr(float(timeout))]
    if memory_limit is not None:
        if isinstance(memory_limit, bool) or not isinstance(memory_limit, (int, str)):
            raise TypeError("memory_limit must be a number of bytes or a size such as '2G'")
        if isinstance(memory_limit, int) and memory_limit <= 0:
            raise ValueError("memory_limit must be positive, not %r" % (memory_limit,))
        args += ["--memory-limit", str(memory_limit)]
    if skip_existing:
        args.append("--skip-existing")
    if pictures_only:
        args.append("--pictures-only")
    args += ["--results", "-", "--manifest", "-"]

    # A first line that is empty: a name that starts like a byte-order mark
    # must not be taken for one.
    lines = [b"\n"]
    waiting = collections.defaultdict(collections.deque)  # (source, destination) bytes -> the pairs
    refused = []
    for pair in pairs:
        source, destination = pair
        src, dst = _name(source), _name(destination)
        if not src or not dst:
            refused.append(Result(source, destination, "failed", reason="an empty path"))
        elif _UNCARRIED.search(src) or _UNCARRIED.search(dst):
            refused.append(Result(source, destination, "failed",
                                  reason="a control character in a path, which tavrel's manifest cannot carry"))
        else:
            waiting[(src, dst)].append((source, destination))
            lines.append(src + b"\t" + dst + b"\n")
    yield from refused
    if len(lines) == 1:
        return
    yield from _run(args, b"".join(lines), len(lines) - 1, waiting)


def _run(args, manifest, sent, waiting):
    with tempfile.TemporaryFile() as errors:
        try:
            process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        except OSError as e:
            raise OSError("cannot start %s: %s" % (args[0], e)) from e
        try:
            try:
                process.stdin.write(manifest)
                process.stdin.close()
            except BrokenPipeError:
                pass  # it ended before reading it all: its status says why
            for line in process.stdout:
                record = json.loads(line)
                key = (os.fsencode(record["source"]), os.fsencode(record["destination"] or ""))
                if not waiting.get(key):
                    continue  # not one of ours: nothing else writes there
                source, destination = waiting[key].popleft()
                yield Result(source, destination, record["status"], [_unescape(m) for m in record["messages"]],
                             record["reason"], record["seconds"], record["signal"])
            status = process.wait()
        finally:
            # Left early, or failed: closing our end tells tavrel to stop.
            process.stdout.close()
            if process.poll() is None:
                process.terminate()
            process.wait()
        left = [pair for queue in waiting.values() for pair in queue]
        if not left:
            return
        errors.seek(0)
        text = errors.read().decode("utf-8", "replace").strip()
        if status == 2:
            raise ValueError(text or "tavrel refused the run")
        if len(left) == sent:
            raise OSError("tavrel ended with status %d: %s" % (status, text or "no message"))
        # Records missing from a run that did start (tavrel itself was killed).
        why = "tavrel ended with status %d before it" % status if status >= 0 else \
            "tavrel was killed by signal %d before it" % -status
        for source, destination in left:
            yield Result(source, destination, "stopped", reason="not finished: " + why)
