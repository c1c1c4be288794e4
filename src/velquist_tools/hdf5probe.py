"""The structure of an HDF5 file, read in a helper process that can be ended.

A damaged HDF5 file can make the HDF5 library loop inside one C call (reading
an attribute, walking a B-tree), deaf to signals and to Ctrl-C, or allocate
what a header claims. So a file's structure (the frame datasets, their shapes,
filters and chunk locations) is read once per file in a helper process, under
a time limit and a memory limit; a helper that does not answer in time is
killed and the file is reported as unreadable. Frames are then read in the
calling process from datasets known to be sound: the fast path pays one
round trip per file, not per frame.

Frames whose chunks pass through a plugin filter (bitshuffle, LZ4, Blosc, ...)
are the exception: those decoders trust the compressed data, and a damaged
chunk or filter parameter can crash them (a division by zero, a read out of
bounds). Such frames are decoded in the helper too, one round trip per frame,
so that a crash costs that frame, not the run.

The helper stays alive between files and is restarted after a failure.
"""
from __future__ import annotations

import atexit
import mmap
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile
import threading
from typing import Optional, Tuple

# What a helper may use: metadata reads need little; the limit keeps a lying header
# from exhausting the machine.
_HELPER_MEMORY_BYTES = 4 << 30
_MAX_CHUNKS_CHECKED = 1_000_000

# Names of the common HDF5 compression filters, for messages (registered filter ids).
_FILTER_NAMES = {
    1: "deflate", 2: "shuffle", 3: "fletcher32", 4: "szip", 5: "nbit", 6: "scaleoffset",
    307: "bzip2", 32000: "lzf", 32001: "blosc", 32004: "lz4", 32008: "bitshuffle",
    32013: "zfp", 32015: "zstd", 32016: "b3d", 32017: "sz", 32018: "fcidecomp", 32024: "sz3",
    32026: "blosc2",
}


class ProbeFailed(ValueError):
    """The file's structure could not be read (damaged, unreadable, or too slow).

    ``helper_lost`` tells that the helper crashed or was killed on the way.
    """

    helper_lost = False


def open_for_reading(path: str):
    """An HDF5 file opened read-only, also while a writer appends to it in SWMR mode.

    A file a writer holds in SWMR mode opens only as a SWMR reader: a plain open of it
    fails, saying that the file is open for writing. Only then is it opened as a SWMR
    reader, which skips the check of the file's end (the file may grow): a file cut
    short must still fail that check.
    """
    import h5py

    try:
        return h5py.File(path, "r")
    except OSError as first:
        if "open for write" not in str(first):
            raise
        try:
            return h5py.File(path, "r", swmr=True)
        except OSError:
            raise first from None


# --- in the helper ------------------------------------------------------------------------------

def probe(path: str, dataset: Optional[str]) -> Tuple[str, object]:
    """("ok", [(dataset path, shape), ...]) | ("source", message) | ("corrupt", message)."""
    import h5py
    import hdf5plugin  # noqa: F401  (registers bitshuffle/LZ4 and the other filters)

    from .filechecks import CorruptFile, check_frame_memory
    from .frames import SourceError, find_detector_dataset

    try:
        with open_for_reading(path) as f:
            if dataset:
                obj = f.get(dataset)
                link = f.get(dataset, getlink=True)
                if obj is None and isinstance(link, h5py.ExternalLink):
                    return "corrupt", f"{dataset} links to {link.filename}, which cannot be opened"
                if obj is None or not isinstance(obj, h5py.Dataset):
                    return "source", f"no dataset {dataset}"
                if obj.ndim not in (2, 3):
                    return "source", (f"{dataset}: a frame dataset has 2 or 3 dimensions, "
                                      f"not {obj.ndim}")
                names = [dataset]
            else:
                names = find_detector_dataset(f)
            found = []
            for name in names:
                ds = f[name]
                _check_dataset(ds, name, check_frame_memory)
                found.append((name, tuple(int(n) for n in ds.shape)))
            return "ok", found
    except SourceError as e:
        text = str(e)  # the caller names the file itself
        return "source", text[len(path) + 2:] if text.startswith(path + ": ") else text
    except CorruptFile as e:
        return "corrupt", str(e)
    except MemoryError:
        return "corrupt", "the HDF5 file's structure declares more than the memory can hold"
    except Exception as e:  # noqa: BLE001  (h5py raises many kinds for a damaged file)
        return "corrupt", f"cannot read as HDF5: {_first_line(e)}"


def _first_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def _check_dataset(ds, name: str, check_frame_memory) -> None:
    import h5py

    from .filechecks import CorruptFile

    if ds.dtype.kind not in "biuf":
        raise CorruptFile(f"{name}: frames must hold real numbers, not {ds.dtype}")
    if ds.ndim == 3 and ds.shape[0] == 0:
        return  # a stack of no frames holds no data to check: it selects nothing
    rows, cols = ds.shape[-2:]
    plist = ds.id.get_create_plist()
    filters = [plist.get_filter(i) for i in range(plist.get_nfilters())]
    for fid, _flags, _values, fname in filters:
        if not h5py.h5z.filter_avail(fid):
            label = _FILTER_NAMES.get(fid) or fname.decode("latin-1", "replace") or "unknown"
            raise CorruptFile(f"{name} is compressed with HDF5 filter {fid} ({label}), which "
                              "is not available here (hdf5plugin provides the common ones)")
    file_size = os.path.getsize(ds.file.filename)
    frame_bytes = rows * cols * ds.dtype.itemsize
    if not filters and frame_bytes > file_size:
        raise CorruptFile(f"{name} declares frames of {rows} x {cols} values "
                          f"({frame_bytes} bytes), more than its file holds ({file_size} bytes)")
    check_frame_memory(rows * cols, f"dataset {name}")
    layout = plist.get_layout()
    if layout == h5py.h5d.CONTIGUOUS:
        offset = ds.id.get_offset()
        if offset is not None and offset + ds.id.get_storage_size() > file_size:
            raise CorruptFile(f"truncated HDF5: the data of {name} lies beyond the end of "
                              f"{os.path.basename(ds.file.filename)}")
    elif layout == h5py.h5d.CHUNKED:
        beyond = []

        def visit(info):
            if info.byte_offset + info.size > file_size:
                beyond.append(info.byte_offset)

        if ds.id.get_num_chunks() <= _MAX_CHUNKS_CHECKED:
            ds.id.chunk_iter(visit)
        if beyond:
            raise CorruptFile(f"truncated HDF5: {len(beyond)} chunks of {name} lie beyond the "
                              f"end of {os.path.basename(ds.file.filename)}")


_open_file: dict = {}  # in the helper: the file of the previous frame, kept open for the next


def read_frame_into(path: str, dataset: str, index: Optional[int], fd: int, dtype: str,
                    shape: tuple) -> None:
    """Decode one frame of a dataset (all of a 2-D one) into the caller's frame buffer,
    the file behind ``fd`` that both processes map: a frame does not travel through a pipe."""
    import hdf5plugin  # noqa: F401
    import numpy as np

    f = _open_file.get(path)
    if f is None:
        for old in _open_file.values():
            old.close()
        _open_file.clear()
        f = _open_file[path] = open_for_reading(path)
    ds = f[dataset]
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    with mmap.mmap(fd, nbytes) as buf:
        out = np.ndarray(shape, dtype, buffer=buf)
        ds.read_direct(out, np.s_[index] if index is not None else None)
        del out  # the mapping closes only when no array uses it


def close_open_files() -> None:
    """Let go of the file kept open for the next frame (in the helper)."""
    for f in _open_file.values():
        f.close()
    _open_file.clear()


def uses_plugin_filter(ds) -> bool:
    """Whether a dataset's chunks pass through a filter outside the HDF5 library itself
    (registered filter ids start at 256)."""
    plist = ds.id.get_create_plist()
    return any(plist.get_filter(i)[0] >= 256 for i in range(plist.get_nfilters()))


def _send(stream, obj) -> None:
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        return None
    (n,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(n))


def serve() -> None:
    """The helper's loop: (module, function, args) requests in, results out, until EOF."""
    import importlib
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = _HELPER_MEMORY_BYTES if hard == resource.RLIM_INFINITY else min(hard,
                                                                          _HELPER_MEMORY_BYTES)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr  # nothing but replies on the pipe
    while True:
        request = _receive(requests)
        if request is None:
            return
        module, function, args = request
        try:
            result = ("value", getattr(importlib.import_module(module), function)(*args))
        except BaseException as e:  # noqa: BLE001  (reported to the caller)
            text = _first_line(e)
            if not isinstance(e, (OSError, ValueError)):
                text = f"{text} ({type(e).__name__})"
            result = ("error", text)
        _send(replies, result)


# --- in the caller ------------------------------------------------------------------------------

class Helper:
    """One helper process, started on first use and restarted after a failure."""

    def __init__(self):
        self._lock = threading.Lock()
        self._proc: Optional[subprocess.Popen] = None
        self._buffer_fd: Optional[int] = None  # the frame buffer, shared with the helper
        self.frame_lock = threading.Lock()  # held from a frame's decoding to its copy out

    def frame_buffer(self, nbytes: int) -> int:
        """The descriptor of the frame buffer, at least ``nbytes`` long."""
        with self._lock:
            if self._buffer_fd is None:
                folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
                fd, name = tempfile.mkstemp(prefix="velquist-frame-", dir=folder)
                os.unlink(name)  # nothing to clean up, however this process ends
                self._buffer_fd = fd
                self.stop()  # a running helper was started without it
            if os.fstat(self._buffer_fd).st_size < nbytes:
                os.ftruncate(self._buffer_fd, nbytes)
            return self._buffer_fd

    def _start(self) -> subprocess.Popen:
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [package_root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        env.setdefault("OPENBLAS_NUM_THREADS", "1")  # keeps its address space small
        return subprocess.Popen(
            [sys.executable, "-c", "from velquist_tools.hdf5probe import serve; serve()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True,
            pass_fds=() if self._buffer_fd is None else (self._buffer_fd,))

    def running(self) -> bool:
        with self._lock:
            return self._proc is not None and self._proc.poll() is None

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is not None:
            try:
                proc.stdin.close()
            except OSError:
                pass
            proc.kill()
            proc.wait()
            proc.stdout.close()

    def call(self, module: str, function: str, args: tuple, timeout: float,
             task: str = "reading the file's structure"):
        """Run ``module.function(*args)`` in the helper; ProbeFailed when it fails or hangs."""
        with self._lock:
            if self._proc is None or self._proc.poll() is not None:
                self.stop()
                self._proc = self._start()
            proc = self._proc
            try:
                _send(proc.stdin, (module, function, args))
                ready, _, _ = select.select([proc.stdout], [], [], timeout)
                reply = _receive(proc.stdout) if ready else None
            except (OSError, EOFError, pickle.UnpicklingError):
                reply = None
            if reply is None:
                try:  # a closed pipe: the helper is ending, or has ended
                    ended = proc.wait(timeout=5) if ready else None
                except subprocess.TimeoutExpired:
                    ended = None
                self.stop()
                if ended is None:
                    failure = ProbeFailed(f"the HDF5 library did not finish {task} within "
                                          f"{timeout:g} s")
                else:
                    failure = ProbeFailed(f"the HDF5 library failed {task} (its reader ended "
                                          f"with status {ended})")
                failure.helper_lost = True
                raise failure
        kind, value = reply
        if kind == "error":
            raise ProbeFailed(value)
        return value


_helper = Helper()
atexit.register(_helper.stop)


def probe_in_helper(path: str, dataset: Optional[str], timeout: float) -> Tuple[str, object]:
    """:func:`probe` run in the shared helper process."""
    return _helper.call(__name__, "probe", (path, dataset), timeout)


def release_files_in_helper(timeout: float) -> None:
    """Make a running helper close the file it keeps open: a file that grows is read again
    from its latest state, and a writer that re-opens it between frames is not locked out."""
    if _helper.running():
        try:
            _helper.call(__name__, "close_open_files", (), timeout, task="closing the file")
        except ProbeFailed:
            pass  # the helper was lost, and its files with it


def read_frame_in_helper(path: str, dataset: str, index: Optional[int], dtype, shape: tuple,
                         timeout: float):
    """One frame decoded by :func:`read_frame_into` in the shared helper process."""
    import numpy as np

    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    with _helper.frame_lock:
        fd = _helper.frame_buffer(max(count * dtype.itemsize, 1))
        _helper.call(__name__, "read_frame_into", (path, dataset, index, fd, dtype.str, shape),
                     timeout, task="decoding this frame")
        with mmap.mmap(fd, max(count * dtype.itemsize, 1), access=mmap.ACCESS_READ) as buf:
            view = np.frombuffer(buf, dtype, count)
            frame = view.reshape(shape).copy()
            del view
    return frame
