"""Following a source while a detector writes it.

A followed source is a folder, a glob pattern or one HDF5 file (``data.h5`` or
``data.h5::/path/to/dataset``) that grows while it is read. Its frames are
read as they appear, each once, in this order:

- folder or pattern: files in natural order of their names (``img_9`` before
  ``img_10``), each file's frames in their order. A file whose name sorts
  before files already read, appearing later, is read when it appears: nothing
  is skipped, but order then follows arrival. Hidden files (a writer's
  temporary names) are not frames.
- HDF5: frames in index order (over the frame datasets one after the other).

A frame is read only once it is complete:

- a file when its size and modification time are the same at two polls and
  it reads as a whole (a file cut short fails the layer's checks). Files wait
  for every file before them in the order, so a file still being written holds
  back the ones after it. A file that stays unreadable (unchanged for the idle
  timeout) is given as one failed frame and following goes on.
- an HDF5 frame when it was already there a poll interval earlier: a writer
  extends a dataset before it writes the frame's data. The file is opened
  afresh at every poll and closed in between, so a writer that re-opens it
  for each frame can do so; a file written in SWMR mode is opened as a SWMR
  reader.

A backlog (frames written before following started, or faster than they
are integrated) is read as it is consumed, a file or a few HDF5 frames at a
time, never held in memory at once.

Following stops when nothing changed in the source (no new file, no file
growing, no new frame) for ``idle_timeout`` seconds, or when ``stop`` is set.
"""
from __future__ import annotations

import glob
import os
import threading
import time
from fnmatch import fnmatch
from typing import Iterator, List, Optional

from .frames import (FILE_TIME_LIMIT_S, FrameError, FrameRef, SourceError, _extension,
                     _file_refs, _FRAME_EXTENSIONS, _HDF5_EXTENSIONS, _is_hdf5, _parse_range,
                     natural_key, printable, read_refs)

# HDF5 frames read per look at the file: the file is open while they are read, and a backlog
# must neither sit in memory at once nor keep a writer that re-opens the file out for long.
MAX_FRAMES_PER_LOOK = 8
# Seconds without any change in the source before following ends.
DEFAULT_IDLE_TIMEOUT_S = 60.0
# Seconds between two looks at the source: a file counts as complete when it did not change
# over one interval, so this is also the least delay between a frame's arrival and its reading.
DEFAULT_POLL_INTERVAL_S = 0.1


def _check_seconds(name: str, value) -> float:
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}") from None
    if not 0 < value < float("inf"):
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
    return value


def _signature(path: str):
    """(size, modification time) of a regular file, None when it is gone or is no file."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_size, st.st_mtime_ns) if os.path.isfile(path) else None


class _Pending:
    """A file seen in the source and not read yet."""

    __slots__ = ("path", "key", "signature", "changed_at", "stable", "tried")

    def __init__(self, path: str, now: float):
        self.path = path
        self.key = natural_key(path)
        self.signature = None
        self.changed_at = now
        self.stable = False
        self.tried = None  # the signature at the last read that failed


class FolderWatch:
    """The frame files of a folder or a glob pattern, as they appear."""

    def __init__(self, folder: Optional[str] = None, pattern: Optional[str] = None,
                 frames: Optional[slice] = None):
        self.folder, self.pattern, self.frames = folder, pattern, frames
        self.done: set = set()
        self.pending: dict = {}
        self.known: set = set()  # every name listed so far: a long run lists many thousands

    def describe(self) -> str:
        return self.folder if self.folder is not None else self.pattern

    def would_pick_up(self, path: str) -> bool:
        """Whether a file of this name would be taken as a frame of the source."""
        name = os.path.basename(path)
        if name.startswith(".") or _extension(name) not in _FRAME_EXTENSIONS:
            return self.pattern is not None and fnmatch(path, self.pattern)
        if self.folder is not None:
            return os.path.realpath(os.path.dirname(os.path.abspath(path))) == \
                os.path.realpath(self.folder)
        return fnmatch(path, self.pattern) or fnmatch(os.path.abspath(path),
                                                      os.path.abspath(self.pattern))

    def listing(self) -> List[str]:
        """The frame files of the source."""
        if self.folder is not None:
            try:
                names = os.listdir(self.folder)
            except OSError as e:
                raise SourceError(f"{self.folder}: cannot be listed: {e.strerror or e}") from None
            return [os.path.join(self.folder, n) for n in names
                    if not n.startswith(".") and _extension(n) in _FRAME_EXTENSIONS]
        return [p for p in glob.glob(self.pattern) if not os.path.basename(p).startswith(".")]

    def _new_paths(self) -> List[str]:
        """Frame files not listed before (only new names are looked at)."""
        if self.folder is None:
            paths = glob.glob(self.pattern)
        else:
            try:
                names = os.listdir(self.folder)
            except OSError as e:
                raise SourceError(f"{self.folder}: cannot be listed: {e.strerror or e}") from None
            paths = [os.path.join(self.folder, n) for n in names]
        new = [p for p in paths if p not in self.known]
        self.known.update(new)
        return [p for p in new if not os.path.basename(p).startswith(".") and (
            self.folder is None or _extension(p) in _FRAME_EXTENSIONS)]

    def existing(self) -> List[FrameRef]:
        return [FrameRef(path=p) for p in sorted(self.listing(), key=natural_key)]

    def poll(self, now: float, idle_timeout: float, row_order: str) -> tuple:
        """One look at the folder: (the items ready, in order, read as they are taken, so
        that a long backlog is never in memory at once; whether anything changed)."""
        changed = False
        for path in self._new_paths():
            self.pending[path] = _Pending(path, now)
            changed = True
        for p in list(self.pending.values()):
            sig = _signature(p.path)
            if sig is None:  # gone (renamed by its writer) or become a folder: no frame
                del self.pending[p.path]
                if not os.path.lexists(p.path):
                    self.known.discard(p.path)  # a file made again under its name is new
                continue
            p.stable = sig == p.signature
            if not p.stable:
                p.signature, p.changed_at = sig, now
                changed = True
        return self._ready(idle_timeout, row_order), changed

    def _ready(self, idle_timeout: float, row_order: str) -> Iterator:
        for p in sorted(self.pending.values(), key=lambda p: p.key):
            if not p.stable:
                break  # still being written: the files after it wait
            timed_out = time.monotonic() - p.changed_at >= idle_timeout
            if p.tried == p.signature and not timed_out:
                break  # unreadable as it is, and unchanged since
            read = self._read(p.path, row_order)
            first = next(read, None)
            if isinstance(first, FrameError) and not timed_out:
                read.close()
                p.tried = p.signature
                break
            del self.pending[p.path]
            self.done.add(p.path)
            if first is not None:
                yield first
                yield from read

    def final(self, row_order: str) -> Iterator:
        """At the end: the files still waiting, as they read now (a file that never became
        readable is a failed frame)."""
        for p in sorted(self.pending.values(), key=lambda p: p.key):
            self.done.add(p.path)
            yield from self._read(p.path, row_order)
        self.pending.clear()

    def _read(self, path: str, row_order: str) -> Iterator:
        def refs():
            try:
                yield from _file_refs(path, None, self.frames)
            except SourceError as e:
                yield FrameRef(path=path, error=str(e))

        return read_refs(refs(), row_order)


class Hdf5Watch:
    """The frames of one HDF5 file as they are appended."""

    def __init__(self, path: str, dataset: Optional[str], frames: Optional[slice]):
        self.path, self.dataset, self.frames = path, dataset, frames
        self.taken: dict = {}  # dataset → frames taken (read or skipped by the range)
        self.seen: dict = {}  # dataset → frames seen at the last look
        self.looks: dict = {}  # dataset → [(time, frames seen)] of the recent looks
        self.settle = DEFAULT_POLL_INTERVAL_S  # how long a frame is seen before it is read
        self.signature = None
        self.probed = None  # the signature at the last look inside that found every frame taken
        self.changed_at: Optional[float] = None
        self.error: Optional[str] = None  # why the file cannot be read now
        self.reported = False  # whether that reason was given as a failed frame
        self.more = False  # frames ready beyond those of the last look
        self.failing = None  # ((dataset, index), since when) of a frame that fails to read

    def describe(self) -> str:
        return self.path if self.dataset is None else f"{self.path}::{self.dataset}"

    def would_pick_up(self, path: str) -> bool:
        return os.path.realpath(path) == os.path.realpath(self.path)

    def existing(self) -> List[FrameRef]:
        return [FrameRef(path=self.path)] if os.path.exists(self.path) else []

    def poll(self, now: float, idle_timeout: float, row_order: str) -> tuple:
        from .hdf5probe import ProbeFailed, probe_in_helper, release_files_in_helper

        sig = _signature(self.path)
        changed = sig != self.signature
        if changed:
            self.signature, self.changed_at = sig, now
        if sig is None or sig == self.probed:
            return [], changed  # unchanged since every frame in it was taken
        try:
            kind, found = probe_in_helper(self.path, self.dataset, FILE_TIME_LIMIT_S)
        except ProbeFailed as e:
            kind, found = "corrupt", str(e)
        if kind != "ok":
            # Not readable now (the writer holds it, no dataset yet): wait, and report it
            # once if it stays so.
            self.error = printable(found)
            if now - self.changed_at >= idle_timeout:
                return list(self._report()), changed
            return [], changed
        self.error, self.reported = None, False
        refs, places = [], []  # places: (dataset, index in it) of each reference
        start = 0  # index of the dataset's first frame in the whole series
        for name, shape in found:
            count = shape[0] if len(shape) == 3 else 1
            ready = self._ready(name, count, now)
            if count != self.seen.get(name, 0):
                changed = True
            self.seen[name] = count
            for i in range(self.taken.get(name, 0), ready):
                if self._selected(start + i):
                    refs.append(FrameRef(path=self.path, dataset=name,
                                         index=i if len(shape) == 3 else None))
                    places.append((name, i))
            self.taken[name] = max(ready, self.taken.get(name, 0))
            start += count
        everything = all(self.taken.get(name, 0) >= self.seen[name] for name, _ in found)
        self.probed = sig if everything and not changed else None
        self.more = len(refs) > MAX_FRAMES_PER_LOOK
        if self.more:  # a backlog: a few frames at a time, the file closed in between
            for name, i in places[MAX_FRAMES_PER_LOOK:]:
                self.taken[name] = min(self.taken[name], i)
            self.probed = None
            refs, places = refs[:MAX_FRAMES_PER_LOOK], places[:MAX_FRAMES_PER_LOOK]
        if not refs:
            return [], changed
        items = list(read_refs(refs, row_order))  # the file is closed again after them
        release_files_in_helper(FILE_TIME_LIMIT_S)
        failed = next((j for j, item in enumerate(items) if isinstance(item, FrameError)), None)
        if failed is not None:
            if self.failing is None or self.failing[0] != places[failed]:
                self.failing = (places[failed], now)
            if now - self.failing[1] < idle_timeout:
                # A writer that re-opens the file between frames may hold it again already:
                # the frames from the first failure on are read again at the next poll, up
                # to the idle timeout for one frame.
                for name, i in places[failed:]:
                    self.taken[name] = min(self.taken[name], i)
                self.probed, self.more = None, False
                items = items[:failed]
        return items, bool(items) or changed

    def _ready(self, name: str, count: int, now: float) -> int:
        """Frames of a dataset that were already there ``settle`` seconds ago: a writer
        extends a dataset before it writes the frame's data."""
        looks = self.looks.setdefault(name, [])
        looks.append((now, count))
        old = [k for k, (t, _) in enumerate(looks) if t <= now - self.settle]
        if not old:
            return 0
        del looks[:old[-1]]  # the newest look old enough is all the past that matters
        return min(count, looks[0][1])

    def final(self, row_order: str) -> Iterator:
        """At the end: the frames still waiting, as they read now, or the file's failure,
        once, when it could not be read lately."""
        if self.error is not None:
            yield from self._report()
            return
        self.settle = 0.0  # every frame there now is taken
        while True:
            items, _ = self.poll(time.monotonic(), 0.0, row_order)  # failures are final
            yield from items
            if not self.more:
                return

    def _report(self) -> Iterator:
        if self.error is not None and not self.reported:
            self.reported = True
            yield FrameError(printable(self.path), f"{printable(self.path)}: {self.error}")

    def _selected(self, k: int) -> bool:
        f = self.frames
        return f is None or ((f.start is None or k >= f.start) and (f.stop is None or k < f.stop))

    def finished(self) -> bool:
        """Whether the frame range is exhausted: nothing more can be selected."""
        f = self.frames
        return f is not None and f.stop is not None and sum(self.seen.values()) >= f.stop and \
            sum(self.taken.values()) >= sum(self.seen.values())


def watch(source, frames: Optional[slice] = None):
    """The watcher of a followed source; raises SourceError for a source that cannot be
    followed (a single frame file, an array, several inputs)."""
    if isinstance(source, (list, tuple)) and len(source) == 1:
        source = source[0]
    if isinstance(source, (bytes, bytearray)):
        source = os.fsdecode(source)
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str):
        raise SourceError("following needs one folder, file pattern or HDF5 file")
    if frames is not None and (frames.step not in (None, 1) or any(
            v is not None and v < 0 for v in (frames.start, frames.stop))):
        raise SourceError("a followed source grows: its frame range counts from the first "
                          "frame, without negative bounds or steps")
    path, dataset = source, None
    if "::" in source:
        path, dataset = source.split("::", 1)
        dataset, rng = _parse_range(dataset)
        if rng is not None:
            return watch(f"{path}::{dataset}", rng)
        return Hdf5Watch(path, dataset or None, frames)
    if os.path.isdir(path):
        return FolderWatch(folder=path, frames=frames)
    if os.path.exists(path):
        if _is_hdf5(path):
            return Hdf5Watch(path, None, frames)
        raise SourceError(f"{printable(path)}: one frame file cannot grow: follow its folder, "
                          "a file pattern or an HDF5 file")
    if glob.has_magic(path):
        if not os.path.isdir(os.path.dirname(path) or "."):
            raise SourceError(f"{printable(path)}: no such folder")
        return FolderWatch(pattern=path, frames=frames)
    if _extension(path) in _HDF5_EXTENSIONS and os.path.isdir(os.path.dirname(path) or "."):
        return Hdf5Watch(path, None, frames)  # the detector has not made it yet
    raise SourceError(f"{printable(path)}: no such file or folder")


def follow_frames(watcher, row_order: str, *, idle_timeout: float = DEFAULT_IDLE_TIMEOUT_S,
                  poll_interval: float = DEFAULT_POLL_INTERVAL_S,
                  stop: Optional[threading.Event] = None,
                  wake: Optional[threading.Event] = None) -> Iterator:
    """Frames (and :class:`FrameError` for unreadable ones) of a watched source as they
    appear, until it stays unchanged for ``idle_timeout`` seconds or ``stop`` is set.
    ``wake`` (set when the consumer goes away) ends the waits between polls at once."""
    idle_timeout = _check_seconds("idle_timeout", idle_timeout)
    poll_interval = _check_seconds("poll_interval", poll_interval)
    wake = wake or threading.Event()
    watcher.settle = poll_interval
    last_change = time.monotonic()
    while not wake.is_set():
        if stop is not None and stop.is_set():
            return
        now = time.monotonic()
        items, changed = watcher.poll(now, idle_timeout, row_order)
        for item in items:
            yield item
            changed = True
            if stop is not None and stop.is_set():
                return
        now = time.monotonic()
        if changed:
            last_change = now
        if now - last_change >= idle_timeout:
            yield from watcher.final(row_order)
            return
        if isinstance(watcher, Hdf5Watch) and watcher.finished():
            return
        if not getattr(watcher, "more", False):
            wake.wait(poll_interval)
