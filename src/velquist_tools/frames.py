"""Sources in, frames out.

A *source* is anything that holds detector frames: a file of any format fabio
reads (CBF, EDF, TIFF, ...), an HDF5/NeXus file (``data.h5`` with its detector
dataset found through the NeXus attributes, or ``data.h5::/entry/data/data``,
optionally with a frame range ``data.h5::/entry/data/data[10:20]`` or
``data.h5::[10:20]``), a folder (its frame files in natural sort order), a glob
pattern, a NumPy array of any real dtype (2-D: one frame, 3-D: a stack), or a
list of any of these.

:func:`iter_frames` streams the frames of a source one at a time (a stack of
10,000 frames never sits in memory), each as a C-contiguous array with a label
naming where it came from. A frame keeps the type its file stores when the
engine reads that type as it is (``float64``, ``float32``, ``uint16``,
``int32``, ``uint32``: :data:`NATIVE_DTYPES`); other types become ``float64``.

Row order
---------
Detector files store the top row first. The ``velquist`` module's own TIFF
loading turns frames upside down (first stored row last), and PONI geometries
refer to one order or the other depending on the program that made them. This
layer has one rule for every entry (:func:`iter_frames`, ``FrameIntegrator``,
``calibrate``, ``show``, the command line): frames and masks, files and
arrays alike, are taken top row first, as stored (an array read with any
common reader is), and put in one order: ``row_order="flipped"`` (the
default, the order the module uses for TIFF paths, so a TIFF path given to the
module and the same file read here integrate identically) or ``"as-stored"``
(top row first, as fabio, h5py and tifffile return it). A :class:`Frame` is
already in the layer's order. PONI files written by the layer record the
order their geometry refers to (:mod:`velquist_tools.poni`), and the entries
that take a PONI file use it unless an order is given.

Damaged files
-------------
Every file is checked before it is decoded (:mod:`velquist_tools.filechecks`,
:mod:`velquist_tools.hdf5probe`): a file cut short, a failed checksum, a size
the file cannot hold, a looping directory, a pipe or a device in place of a
file, or a read that takes longer than ``FILE_TIME_LIMIT_S`` is a
:class:`FrameError` naming the file, and reading goes on with the next file.
"""
from __future__ import annotations

import glob
import io
import os
import re
from dataclasses import dataclass
from typing import Iterable, Iterator, Optional, Sequence, Union

import numpy as np

from . import _core
from .filechecks import CorruptFile, PartlyDamaged, check_frame_file, regular_file_size

ROW_ORDERS = ("flipped", "as-stored")

# The value types the engine integrates without converting them first (its
# list): a frame of 2 or 4 bytes per pixel is read as it is, with the same
# results as the frame converted to float64.
NATIVE_DTYPES = tuple(np.dtype(t) for t in _core.native_dtypes)

# Formats a folder listing picks up: what fabio reads, plus HDF5/NeXus.
_FRAME_EXTENSIONS = {
    "cbf", "cor", "dm3", "edf", "eseperanto", "esper", "f2d", "fei", "h5", "hdf5", "hdf", "img",
    "j2k", "jp2", "kcd", "mar1200", "mar1600", "mar1800", "mar2000", "mar2300", "mar2400",
    "mar3000", "mar3450", "mccd", "mpa", "mrc", "npy", "nxs", "nx", "sfrm", "spe", "tif", "tiff",
}
_COMPRESSION_SUFFIXES = ("gz", "bz2")
_HDF5_EXTENSIONS = {"h5", "hdf5", "hdf", "nxs", "nx", "nexus"}
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_RANGE = re.compile(r"^(.*?)\[(-?\d*):(-?\d*)\]$")

# Longest time one reader call (a file's structure, a frame) may take before the file
# counts as unreadable: a hang guard far above any sound file's reading time.
FILE_TIME_LIMIT_S = 60.0

Source = Union[str, "os.PathLike[str]", np.ndarray, Sequence]


class SourceError(ValueError):
    """A source that names no readable frames (missing file, no dataset, bad range)."""


@dataclass(frozen=True)
class FrameRef:
    """Where a frame (or a file's frames) comes from, without reading it.

    Small and picklable, so that it can travel to a cluster worker that reads
    the frame itself. ``index`` None on a file stands for all its frames.
    """

    path: Optional[str] = None
    dataset: Optional[str] = None  # HDF5 dataset path
    index: Optional[int] = None
    array: Optional[np.ndarray] = None
    name: Optional[str] = None  # label of an in-memory frame
    error: Optional[str] = None  # why the file cannot give frames, found before reading

    @property
    def label(self) -> str:
        if self.array is not None:
            return self.name or "array"
        path = printable(self.path)
        base = path if self.dataset is None else f"{path}::{printable(self.dataset)}"
        return base if self.index is None else f"{base}[{self.index}]"


def printable(text) -> str:
    """A name from outside (file name, HDF5 path) as one line of valid text: bytes that are
    not UTF-8 and control characters as backslash escapes.

    File names are bytes; Python keeps undecodable ones as lone surrogates, which no text
    file or HDF5 string can hold, and a newline in a name would split a message. HDF5
    hands back a link name that is not UTF-8 as bytes.
    """
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    try:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeError:
        text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return _CONTROL.sub(lambda m: repr(m.group())[1:-1], text)


@dataclass(frozen=True)
class Frame:
    """One detector frame: C-contiguous values in the layer's row order, of one of
    :data:`NATIVE_DTYPES` (in native byte order)."""

    data: np.ndarray
    label: str


@dataclass(frozen=True)
class FrameError:
    """A frame that could not be read: its label and the reason."""

    label: str
    error: str


def check_row_order(row_order: str) -> str:
    if row_order not in ROW_ORDERS:
        raise ValueError(f"row_order must be 'flipped' or 'as-stored', not {row_order!r}")
    return row_order


def natural_key(text: str):
    """Sort key that orders embedded numbers by value: frame_2 before frame_10."""
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", text)]


def _extension(path: str) -> str:
    parts = os.path.basename(path).lower().split(".")
    if len(parts) > 2 and parts[-1] in _COMPRESSION_SUFFIXES:
        return parts[-2]
    return parts[-1] if len(parts) > 1 else ""


def _compression(path: str) -> Optional[str]:
    """"gz" or "bz2" for a compressed file, else None."""
    parts = os.path.basename(path).lower().split(".")
    return parts[-1] if len(parts) > 1 and parts[-1] in _COMPRESSION_SUFFIXES else None


def _is_hdf5(path: str) -> bool:
    if _extension(path) in _HDF5_EXTENSIONS:
        return True
    try:
        regular_file_size(path)  # a pipe would block the read below
        with open(path, "rb") as f:
            return f.read(8) == _HDF5_SIGNATURE
    except (OSError, CorruptFile):
        return False


def _parse_range(text: str):
    """'[a:b]' suffix → (rest, slice) or (text, None)."""
    m = _RANGE.match(text)
    if not m:
        return text, None
    rest, start, stop = m.groups()
    return rest, slice(int(start) if start else None, int(stop) if stop else None)


# --- HDF5/NeXus -------------------------------------------------------------------------------

def _attr_text(value) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray) and value.size == 1:
        return _attr_text(value.reshape(-1)[0])
    return str(value)


def _nx_class(obj) -> str:
    return _attr_text(obj.attrs.get("NX_class", ""))


def find_detector_dataset(h5file) -> list:
    """Paths of the frame datasets of an open NeXus/HDF5 file, in frame order.

    Follows the NeXus ``default`` attributes to an NXdata group and its
    ``signal``; else the first NXdata group with a ``signal`` of 2 or 3
    dimensions; else an NXdetector's ``data``; else the 2-D/3-D datasets of an
    NXdata group without ``signal`` (the numbered data files of a stack, in
    natural order); else the file's only 2-D/3-D dataset.
    """
    import h5py

    def frames_like(obj) -> bool:
        return isinstance(obj, h5py.Dataset) and obj.ndim in (2, 3) and obj.dtype.kind in "biuf"

    def path_in_file(group, name: str) -> str:
        # Not obj.name: through an external link that is the path inside the linked file.
        return name if name.startswith("/") else f"{group.name.rstrip('/')}/{name}"

    def signal_of(group):
        signal = group.attrs.get("signal")
        if signal is None:
            return None
        name = _attr_text(signal)
        obj = group.get(name)
        return path_in_file(group, name) if obj is not None and frames_like(obj) else None

    # The default chain: /@default → entry, entry/@default → NXdata, NXdata/@signal.
    group = h5file
    for _ in range(4):
        default = group.attrs.get("default")
        if default is None:
            break
        nxt = group.get(_attr_text(default))
        if nxt is None or not isinstance(nxt, h5py.Group):
            break
        group = nxt
        found = signal_of(group)
        if found:
            return [found]

    groups = []
    h5file.visititems(lambda name, obj: groups.append(obj) if isinstance(obj, h5py.Group) else None)
    nxdata = [g for g in groups if _nx_class(g) == "NXdata"]
    for g in nxdata:
        found = signal_of(g)
        if found:
            return [found]
    for g in groups:
        if _nx_class(g) == "NXdetector" and frames_like(g.get("data")):
            return [path_in_file(g, "data")]
    for g in nxdata:
        # Eiger master files: /entry/data/data_000001, data_000002, ... (often external links)
        names = sorted((n for n in g if frames_like(g.get(n))), key=natural_key)
        if names:
            for n in g:  # a block whose file is missing would vanish from the series
                link = g.get(n, getlink=True)
                if isinstance(link, h5py.ExternalLink) and g.get(n) is None:
                    raise CorruptFile(f"{path_in_file(g, n)} links to {link.filename}, "
                                      "which cannot be opened")
            return [path_in_file(g, n) for n in names]
    candidates = []
    h5file.visititems(lambda name, obj: candidates.append(obj.name) if frames_like(obj) else None)
    if len(candidates) == 1:
        return candidates
    if not candidates:
        raise SourceError(f"{h5file.filename}: no 2-D or 3-D detector dataset found")
    raise SourceError(f"{h5file.filename}: several datasets could be the frames "
                      f"({', '.join(candidates[:5])}); name one as file.h5::/path/to/dataset")


def _hdf5_refs(path: str, dataset: Optional[str], frames: Optional[slice]) -> Iterator[FrameRef]:
    from .hdf5probe import ProbeFailed, probe_in_helper

    try:
        regular_file_size(path)
        kind, found = probe_in_helper(path, dataset, FILE_TIME_LIMIT_S)
    except (CorruptFile, ProbeFailed) as e:
        kind, found = "corrupt", str(e)
    if kind == "source":
        raise SourceError(f"{printable(path)}: {printable(found)}")
    if kind == "corrupt":
        yield FrameRef(path=path, dataset=dataset, error=printable(found))
        return
    datasets = [name for name, _ in found]
    shapes = [shape for _, shape in found]
    # One range over the frames of all datasets together (a series split over files).
    counts = [s[0] if len(s) == 3 else 1 for s in shapes]
    selected = range(sum(counts))[frames] if frames is not None else range(sum(counts))
    bounds = np.cumsum([0] + counts)
    for k in selected:
        d = int(np.searchsorted(bounds, k, side="right") - 1)
        yield FrameRef(path=path, dataset=datasets[d],
                       index=(k - int(bounds[d])) if len(shapes[d]) == 3 else None)


# --- expansion of a source into references ------------------------------------------------------

def iter_refs(source: Source, frames: Optional[slice] = None) -> Iterator[FrameRef]:
    """The frame references of a source, in order, without reading any pixels.

    ``frames`` selects a range of every stack, an HDF5 dataset or a 3-D
    array (a Python slice).
    Raises :class:`SourceError` for a path that does not exist, a glob that
    matches nothing or an HDF5 file without a frame dataset.
    """
    if isinstance(source, np.ndarray):
        yield from _array_refs(source, "array", frames)
        return
    if isinstance(source, (bytes, bytearray)):
        source = os.fsdecode(source)
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if isinstance(source, str):
        yield from _path_refs(source, frames)
        return
    if isinstance(source, FrameRef):
        yield source
        return
    if isinstance(source, Iterable):
        for i, item in enumerate(source):
            if isinstance(item, np.ndarray):
                yield from _array_refs(item, f"array[{i}]", frames)
            else:
                yield from iter_refs(item, frames)
        return
    raise SourceError(f"not a frame source: {type(source).__name__}")


def _array_refs(array: np.ndarray, name: str, frames: Optional[slice] = None) -> Iterator[FrameRef]:
    if array.dtype.kind not in "biuf":
        raise SourceError(f"{name}: frames must hold real numbers, not {array.dtype}")
    if array.ndim == 2:
        yield FrameRef(array=array, name=name)
    elif array.ndim == 3:
        for i in (range(array.shape[0]) if frames is None else range(array.shape[0])[frames]):
            yield FrameRef(array=array[i], name=f"{name}[{i}]")
    else:
        raise SourceError(f"{name}: a frame array has 2 dimensions (a stack 3), not {array.ndim}")


def _path_refs(text: str, frames: Optional[slice]) -> Iterator[FrameRef]:
    path, dataset = text, None
    if "::" in text:
        path, dataset = text.split("::", 1)
        dataset, rng = _parse_range(dataset)
        if rng is not None:
            frames = rng
        dataset = dataset or None
    if os.path.isdir(path) and dataset is None:
        files = [os.path.join(path, n) for n in os.listdir(path)
                 if not n.startswith(".") and _extension(n) in _FRAME_EXTENSIONS]
        yield from _files_refs(files, frames, f"{path}: no frame files in this folder")
    elif os.path.exists(path):
        yield from _file_refs(path, dataset, frames)
    elif dataset is None and glob.has_magic(path):
        yield from _files_refs(glob.glob(path), frames, f"{path}: no file matches this pattern")
    else:
        raise SourceError(f"{path}: no such file or folder")


def _files_refs(paths, frames, none_message) -> Iterator[FrameRef]:
    """The frames of several files, in natural order of their names."""
    files = sorted((p for p in paths if not os.path.isdir(p)), key=natural_key)
    if not files:
        raise SourceError(none_message)
    for p in files:
        try:
            yield from _file_refs(p, None, frames)
        except SourceError as e:  # one file of many without frames: that file's failure
            text, prefix = str(e), printable(p) + ": "
            yield FrameRef(path=p, error=text[len(prefix):] if text.startswith(prefix) else text)


def _file_refs(path: str, dataset: Optional[str], frames: Optional[slice]) -> Iterator[FrameRef]:
    try:
        regular_file_size(path)
    except CorruptFile as e:
        yield FrameRef(path=path, dataset=dataset, error=str(e))
        return
    if dataset is not None or _is_hdf5(path):
        yield from _hdf5_refs(path, dataset, frames)
    else:
        yield FrameRef(path=path)  # all frames of the file, counted when it is read


# --- reading ----------------------------------------------------------------------------------

def to_frame(data, row_order: str = "flipped") -> np.ndarray:
    """A 2-D array of any real dtype as a C-contiguous frame in the layer's order: its own
    type in native byte order when it is one of :data:`NATIVE_DTYPES`, else float64. An
    array already in that form and order is returned as it is."""
    data = np.asarray(data)
    if data.ndim != 2:
        raise ValueError(f"a frame has 2 dimensions, not {data.ndim}")
    if data.dtype.kind not in "biuf":
        raise ValueError(f"frames must hold real numbers, not {data.dtype}")
    if check_row_order(row_order) == "flipped":
        data = data[::-1]
    dtype = data.dtype.newbyteorder("=")
    if dtype not in NATIVE_DTYPES:
        dtype = np.dtype(np.float64)
    with np.errstate(invalid="ignore"):  # NaN in a float16 frame stays NaN, without a warning
        return np.ascontiguousarray(data, dtype=dtype)


class _OpenFiles:
    """Keeps the HDF5 file of the previous reference, and its datasets, open for the next one
    (a dataset behind an external link is opened once, not once per frame)."""

    def __init__(self):
        self.path = None
        self.file = None
        self.datasets = {}
        self.lost = {}  # (path, dataset) → helpers lost in a row on its frames

    def dataset(self, path, name):
        """(dataset, whether its frames are decoded in the helper process)."""
        if self.path != path:
            self.close()
            import hdf5plugin  # noqa: F401

            from .hdf5probe import open_for_reading

            self.file = open_for_reading(path)
            self.path = path
        if name not in self.datasets:
            from .hdf5probe import uses_plugin_filter

            ds = self.file[name]
            self.datasets[name] = (ds, uses_plugin_filter(ds))
        return self.datasets[name]

    def close(self):
        self.datasets = {}
        if self.file is not None:
            self.file.close()
        self.file = self.path = None


# Helpers lost in a row on one dataset's frames before its other frames are given up:
# a damaged filter setting fails every frame, and each loss costs a helper's start.
_LOST_HELPERS_PER_DATASET = 3


def _read_hdf5(files: _OpenFiles, ref: FrameRef):
    from .hdf5probe import ProbeFailed, read_frame_in_helper

    ds, isolated = files.dataset(ref.path, ref.dataset)
    if not isolated:
        return ds[ref.index] if ref.index is not None else ds[()]
    key = (ref.path, ref.dataset)
    if files.lost.get(key, 0) >= _LOST_HELPERS_PER_DATASET:
        raise CorruptFile(f"not decoded: the HDF5 library failed on "
                          f"{_LOST_HELPERS_PER_DATASET} frames of this dataset in a row")
    try:
        shape = ds.shape[1:] if ref.index is not None else ds.shape
        data = read_frame_in_helper(ref.path, ref.dataset, ref.index, ds.dtype, shape,
                                    FILE_TIME_LIMIT_S)
    except ProbeFailed as e:
        files.lost[key] = files.lost.get(key, 0) + 1 if e.helper_lost else 0
        raise
    files.lost[key] = 0
    return data


def _error_text(e: BaseException) -> str:
    return printable(_first_line_of(e))


def _first_line_of(e: BaseException) -> str:
    if isinstance(e, MemoryError):
        return "the frame does not fit in the memory available"
    lines = str(e).strip().splitlines()
    text = lines[0] if lines else ""
    if isinstance(e, (OSError, ValueError)) and text:
        return text
    # Anything else is a reader failing on the file's content, not a message for a user.
    return f"cannot be read: {text} ({type(e).__name__})" if text else \
        f"cannot be read ({type(e).__name__})"


def read_refs(refs: Iterable[FrameRef], row_order: str = "flipped") -> Iterator:
    """Read referenced frames one at a time: yields :class:`Frame` or :class:`FrameError`.

    A frame that cannot be read (missing or corrupt file, unreadable dataset)
    yields a :class:`FrameError` and reading goes on with the next one.
    """
    check_row_order(row_order)
    files = _OpenFiles()
    try:
        for ref in refs:
            if ref.array is not None:
                try:
                    yield Frame(to_frame(ref.array, row_order), ref.label)
                except ValueError as e:
                    yield FrameError(ref.label, str(e))
            elif ref.error is not None:
                yield FrameError(ref.label, f"{ref.label}: {ref.error}")
            elif ref.dataset is not None:
                try:
                    frame = to_frame(_read_hdf5(files, ref), row_order)
                except Exception as e:  # noqa: BLE001  (a corrupt chunk is one frame's failure)
                    files.close()
                    yield FrameError(ref.label, f"{ref.label}: {_error_text(e)}")
                    continue
                yield Frame(frame, ref.label)
            else:
                yield from _read_file(ref, row_order)
    finally:
        files.close()


def _guarded(read):
    """``read()`` under the per-file time limit, with the readers' logged errors turned into
    exceptions: fabio logs a failed checksum or a short data block and returns the frame."""
    from .readguard import ReadTimeout, reader_errors, time_limit

    try:
        with reader_errors("fabio") as logged, reader_errors("tifffile") as logged_tiff, \
                time_limit(FILE_TIME_LIMIT_S):
            value = read()
    except ReadTimeout:
        raise CorruptFile(f"reading took longer than {FILE_TIME_LIMIT_S:g} s") from None
    if logged or logged_tiff:
        raise CorruptFile((logged + logged_tiff)[0].strip().splitlines()[0])
    return value


class _FabioFile:
    """The frames of a file of any format fabio reads."""

    def __init__(self, path: str):
        import fabio

        self.img = fabio.open(path)
        self.count = int(getattr(self.img, "nframes", 1) or 1)

    def frame(self, i: int):
        img = self.img if i == 0 else self.img.getframe(i)
        if img is None or img.data is None:
            raise CorruptFile("no image data could be read")
        return img.data

    def close(self):
        if hasattr(self.img, "close"):
            self.img.close()


class _CbfBytes:
    """A CBF frame decoded from the bytes its check read (its checksum was verified there):
    byte-offset data of a known integer type by the engine, straight into the frame's type
    and row order; anything else by fabio."""

    count = 1

    def __init__(self, content: bytes, layout, row_order: str):
        self.ordered = layout is not None
        if self.ordered:
            self.data = _core.decode_byte_offset(content, layout.offset, layout.rows, layout.cols,
                                                 np.dtype(layout.dtype), row_order == "flipped")
        else:
            import fabio.cbfimage

            img = fabio.cbfimage.CbfImage()
            img.read(io.BytesIO(content), check_MD5=False)
            self.data = img.data

    def frame(self, i: int):
        if self.data is None:
            raise CorruptFile("no image data could be read")
        return self.data

    def close(self):
        pass


class _TiffFile:
    """The pages of a TIFF file, through tifffile: it reports a strip that fails to decode,
    where fabio's readers return the page with that strip as zeros."""

    def __init__(self, path: str):
        import tifffile

        self.tif = tifffile.TiffFile(path)
        self.count = len(self.tif.pages)

    def frame(self, i: int):
        return self.tif.pages[i].asarray()

    def close(self):
        self.tif.close()


def _read_file(ref: FrameRef, row_order: str) -> Iterator:
    """The frames of a CBF, EDF, TIFF or other single file, checked before they are decoded."""
    base = ref.label
    reader = None
    damage = None  # the first damaged frame of a file whose earlier frames are sound
    try:
        compression = _compression(ref.path)
        content = None
        try:
            kind, content, layout = check_frame_file(ref.path, _extension(ref.path), compression)
        except PartlyDamaged as e:
            kind, damage = None, e
        if content is not None:
            reader = _guarded(lambda: _CbfBytes(content, layout, row_order))
        elif kind == "tiff" and compression is None:
            reader = _guarded(lambda: _TiffFile(ref.path))
        else:
            # tifffile reads no compressed files: fabio reads those, once they passed the checks
            reader = _guarded(lambda: _FabioFile(ref.path))
        count = reader.count if damage is None else max(reader.count, damage.sound_frames + 1)
        indices = [ref.index] if ref.index is not None else range(count)
    except Exception as e:  # noqa: BLE001  (readers raise many kinds for a bad file)
        if reader is not None:
            reader.close()
        yield FrameError(base, f"{base}: {_error_text(e)}")
        return
    try:
        for i in indices:
            label = base if count == 1 and ref.index is None else f"{base}[{i}]"
            try:
                if damage is not None and i >= damage.sound_frames:
                    raise damage
                # a reader that decoded in the layer's order already leaves it as it is
                order = "as-stored" if getattr(reader, "ordered", False) else row_order
                data = _guarded(lambda: to_frame(reader.frame(i), order))
            except Exception as e:  # noqa: BLE001
                yield FrameError(label, f"{label}: {_error_text(e)}")
                continue
            yield Frame(data, label)
    finally:
        reader.close()


def iter_frames(source: Source, row_order: str = "flipped",
                frames: Optional[slice] = None) -> Iterator:
    """Stream the frames of a source: :class:`Frame`, or :class:`FrameError` for unreadable ones.

    Errors in the source itself (a path that does not exist, an HDF5 file
    without frames) raise :class:`SourceError` as soon as they are met.

    >>> for f in iter_frames("scan/"):             # doctest: +SKIP
    ...     print(f.label, f.data.shape)
    """
    check_row_order(row_order)
    return read_refs(iter_refs(source, frames), row_order)


def read_frame(source: Source, row_order: str = "flipped") -> Frame:
    """The first frame of a source (raises ValueError when it cannot be read)."""
    for item in iter_frames(source, row_order):
        if isinstance(item, FrameError):
            raise ValueError(item.error)
        return item
    raise SourceError("the source holds no frame")


def count_frames(source: Source, frames: Optional[slice] = None) -> int:
    """Frames a source holds, counting every non-HDF5 file as one (for progress displays)."""
    return sum(1 for _ in iter_refs(source, frames))


def load_mask(mask, shape: Optional[tuple] = None, row_order: str = "flipped") -> np.ndarray:
    """A mask file (any readable format) or array as a bool array, True = excluded.

    Every non-zero value masks its pixel (NaN included), like the module's own
    mask files; a file or an array (top row first, like the frames) is put in
    the frames' row order.
    """
    if isinstance(mask, np.ndarray):
        data = mask
    else:
        data = read_frame(mask, "as-stored").data
    if data.ndim != 2:
        raise ValueError(f"a mask has 2 dimensions, not {data.ndim}")
    out = np.asarray(data) != 0
    if check_row_order(row_order) == "flipped":
        out = out[::-1]
    out = np.ascontiguousarray(out)
    if shape is not None and out.shape != tuple(shape):
        raise ValueError(f"mask shape {out.shape} does not match the frame shape {tuple(shape)}")
    return out
