"""Files out: text patterns and NeXus/HDF5 series.

Text patterns (``.xye``, or ``.xy`` without errors): ``#`` header lines with
the geometry, unit, method and source, then the columns radial, intensity
and, for ``.xye``, sigma. ``numpy.loadtxt`` reads them back as they are.

NeXus/HDF5, one file per series::

    /entry                    NXentry, default="data"
      data                    NXdata, signal="intensity", axes=[".", "radial"]
                              (cakes: [".", "azimuthal", "radial"])
        intensity             (n_frames, n_bins) or (n_frames, n_azimuthal, n_radial)
        errors                same shape, when errors were asked for
        kept                  same shape, with reduce="median" or "sigma_clip": the
                              pixels each bin's value is taken over
        radial                bin centres, attribute units
        azimuthal             cakes: bin centres in degrees
        frames                label of each frame
        frame_errors          "" for a frame that worked, else why it failed
      process                 NXprocess: program, version, date, the nine PONI
                              parameters, the settings, and the state of the run:
        frames_expected       frames the run set out to write (-1 when not known;
                              a multi-frame file other than HDF5 counts as one
                              until it is read, and is counted in at the end)
        frames_written        frames recorded so far
        completed             False until the run ends cleanly
        dark, flat, variance, NXnote groups, for the inputs given: source, files and
        mask                  their SHA-256 digests (an array: its digest), frames
        error_model           "poisson", "variance", "azimuthal" or "none"
        monitor               the monitor of each frame, when frames have one

``intensity`` and ``errors`` carry units: "counts", or "counts/monitor" when
the frames are normalised by a monitor.

A followed run (``swmr=True``) writes in HDF5's SWMR mode, so that the file
can be read while it grows (``h5py.File(path, "r", swmr=True)``; the layer's
own readers do that by themselves): its datasets are all made before the first
frame, the axes filled in at the first frame that worked.

Frames are appended one by one and the file is flushed after each, so a crash
keeps every frame written before it; ``frames_written`` is raised only once a
frame's rows, label and error are all written, and ``completed`` tells a run
that was stopped (killed, interrupted, disk full) from one that ended. A failed
frame's rows are NaN.

Every file is written under a temporary name in its folder (hidden, ending
in the file's name) and takes its real name only once there is something to
keep: a text pattern or a PONI file when it is complete, a NeXus file at its
first frame. An earlier file of the same name stays untouched until then, and
a run that stops before leaves no half-written file under that name.
"""
from __future__ import annotations

import contextlib
import datetime
import errno
import os
import re
import secrets
from typing import Callable, Dict, Iterable, Iterator, Optional, Tuple

import numpy as np

from . import __version__, _core
from .integrate import FrameResult, Result, Settings
from .poni import PONI_KEYS, UNITS


def _header_lines(poni: dict, settings: Settings, source: str) -> list:
    lines = [f"velquist_tools {__version__}"]
    lines += [f"{k}: {poni[k]!r} {UNITS[k]}" for k in PONI_KEYS]
    lines += [f"unit: {settings.unit}", f"method: {settings.method}",
              f"polarization_factor: {settings.polarization}",
              f"row_order: {settings.row_order}", f"source: {source}"]
    # Corrections, only when given: files without them keep their header.
    for k in ("dark", "flat", "variance"):
        v = getattr(settings, k)
        if v is not None:
            lines.append(f"{k}: {'array' if isinstance(v, np.ndarray) else os.fspath(v)}")
    if settings.error_model is not None or settings.variance is not None:
        from .corrections import error_model_name

        lines.append(f"error_model: {error_model_name(settings)}")
    if settings.reduce == "sigma_clip":
        lines.append(f"reduce: sigma_clip (clip_sigma {settings.clip_sigma!r}, "
                     f"clip_iterations {settings.clip_iterations})")
    elif settings.reduce != "mean":
        lines.append(f"reduce: {settings.reduce}")
    return lines


class WriteError(OSError):
    """An output could not be written (a full disk, a vanished folder): the run stops."""


def output_target(path: str) -> str:
    """The file an output name stands for: a link's target (the link stays), and only ever
    a regular file, as the finished output is renamed over it."""
    target = os.path.realpath(path)
    if os.path.exists(target) and not os.path.isfile(target):
        raise WriteError(f"{path} is not a regular file: refusing to replace it")
    return target


def temporary_name(target: str) -> str:
    """A new, hidden file next to ``target`` whose name ends with ``target``'s name (so its
    format is still known from the extension); made empty, with the usual permissions."""
    folder, name = os.path.split(os.path.abspath(target))
    while True:
        tmp = os.path.join(folder, f".{secrets.token_hex(4)}.part.{name}")
        try:
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return tmp
        except FileExistsError:
            continue


@contextlib.contextmanager
def replaced_when_complete(path: str) -> Iterator[str]:
    """Yields a temporary path to write; it becomes ``path`` when the block ends without
    an error, and is removed otherwise (``path`` is then as it was)."""
    target = output_target(path)
    tmp = temporary_name(target)
    try:
        yield tmp
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _identity(path: str):
    """What makes two names one file, through links and relative paths; None if missing."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


def check_not_inputs(outputs: Iterable[Tuple[str, str]], inputs: Dict[str, str],
                     folder_writes: Optional[Callable[[str], bool]] = None) -> None:
    """Refuse outputs that would write over an input, before anything is opened.

    ``outputs`` are (path, option) pairs; ``inputs`` maps paths to what they are
    ("the input", "the PONI file", ...).
    An output that is a folder is checked through the names it would receive:
    ``folder_writes(name)`` tells whether the run may write a file of that name there.
    Two outputs that are one file are refused too. Raises ValueError naming both.
    """
    kept = {}
    for path, role in inputs.items():
        kept.setdefault(_identity(path), (path, role))
    kept.pop(None, None)

    def refuse(out, role, target):
        raise ValueError(f"{out} ({role}) is {target[1]} {target[0]}: refusing to write over it")

    for out, role in outputs:
        if folder_writes is not None and os.path.isdir(out):
            for name in sorted(os.listdir(out)):
                target = kept.get(_identity(os.path.join(out, name)))
                if target is not None and folder_writes(name):
                    refuse(os.path.join(out, name), role, target)
            continue
        # Outputs not made yet can still be one file under two names.
        identity = _identity(out) or os.path.realpath(out)
        if identity in kept:
            refuse(out, role, kept[identity])
        kept[identity] = (out, role)


def write_text(path: str, result: Result, poni: dict, settings: Settings) -> str:
    """Write a 1-D result as ``.xye`` (with errors) or ``.xy``; returns the path written.

    Columns: radial (in ``result.unit``), intensity[, sigma], with 17 significant digits
    so that the values read back are the engine's exactly; empty bins are ``nan``.
    """
    if result.is_cake:
        raise ValueError("text patterns hold 1-D results; write cakes to a NeXus file (.h5/.nxs)")
    header = _header_lines(poni, settings, result.label)
    if result.monitor is not None:
        header.append(f"monitor: {result.monitor!r}")
    names = f"{result.unit} intensity" + (" sigma" if result.errors is not None else "")
    columns = [result.radial, result.intensity]
    if result.errors is not None:
        columns.append(result.errors)
    # A pattern cut short (full disk, interrupt) must not pass for a complete one.
    text = "".join(f"# {line}\n" for line in "\n".join(header + [names]).split("\n"))
    with replaced_when_complete(path) as tmp:
        with open(tmp, "wb") as f:
            f.write(text.encode("utf-8"))
            f.write(_core.text_rows(np.column_stack(columns)))
    return path


def _text_stem(label: str) -> str:
    """The part of a frame's pattern name that comes from its file (before any index)."""
    if label.startswith("array"):
        return "frame"
    stem = os.path.basename(label.split("::")[0].rstrip("/\\")) or "frame"
    for suffix in (".gz", ".bz2"):
        stem = stem.removesuffix(suffix)
    return os.path.splitext(stem)[0] or stem


def text_name(label: str, errors: bool, index: int) -> str:
    """A file name for a frame's pattern: the label's file name, the frame index, .xye/.xy."""
    stem = _text_stem(label)
    index_suffix = re.search(r"\[(\d+)\]$", label)
    if label.startswith("array"):
        stem = f"frame_{index:05d}"
    elif index_suffix:  # a frame of a stack: keep its index ('sub[1]/a.cbf' is no stack)
        stem += "_" + index_suffix.group(1).zfill(5)
    return stem + (".xye" if errors else ".xy")


_INDEX_SUFFIX = re.compile(r"_\d{5,}$")


def text_names_of(labels: Iterable[str], errors: bool) -> Callable[[str], bool]:
    """Tells whether a :class:`TextWriter` may write a file of a given name for frames of
    these labels (a stack's or a file's frames get index suffixes not known beforehand)."""
    stems = {_text_stem(label) for label in labels}
    ext = ".xye" if errors else ".xy"

    def may_write(name: str) -> bool:
        if not name.endswith(ext):
            return False
        stem = name[:-len(ext)]
        for _ in range(3):  # the stem, with a frame index, with a frame and a run index
            if stem in stems:
                return True
            stem, n = _INDEX_SUFFIX.subn("", stem)
            if not n:
                return False
        return False

    return may_write


class TextWriter:
    """One text pattern per frame in a folder (made when missing)."""

    def __init__(self, folder: str, poni: dict, settings: Settings):
        if settings.is_cake:
            raise ValueError("text patterns hold 1-D results; write cakes to a NeXus file (.h5/.nxs)")
        os.makedirs(folder, exist_ok=True)
        self.folder, self.poni, self.settings = folder, poni, settings
        self.index = 0
        self.used = set()

    def add(self, fr: FrameResult) -> str:
        """Write one frame's pattern; returns its error text ("" when it worked)."""
        if fr.ok:
            name = text_name(fr.label, fr.result.errors is not None, self.index)
            if name in self.used:  # two inputs with the same file name in different folders
                stem, ext = os.path.splitext(name)
                name = f"{stem}_{self.index:05d}{ext}"
            self.used.add(name)
            try:
                write_text(os.path.join(self.folder, name), fr.result, self.poni, self.settings)
            except OSError as e:
                raise WriteError(f"writing {os.path.join(self.folder, name)} failed: {e}") from e
        else:
            # A pattern an earlier run left under this frame's name is not this run's result.
            name = text_name(fr.label, self.settings.errors, self.index)
            if name not in self.used:
                with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                    os.unlink(os.path.join(self.folder, name))
        self.index += 1
        return fr.error or ""

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _chunk_rows(frame_bytes: int) -> int:
    # A few frames per chunk keep HDF5's chunk index (and the memory it takes while a long
    # series is written) small; at most about 1 MiB per chunk, as a whole chunk is
    # rewritten at every flush.
    return int(max(1, min(8, 2**20 // max(1, frame_bytes))))


class NexusWriter:
    """A NeXus/HDF5 file for a series, written frame by frame (layout in the module docstring)."""

    def __init__(self, path: str, poni: dict, settings: Settings, source: str = "",
                 expected: Optional[int] = None, provenance: Optional[dict] = None,
                 swmr: bool = False, monitored: bool = False):
        import h5py

        self.settings, self.poni = settings, poni
        self.provenance = provenance
        self.swmr = swmr
        # Frames normalised by a monitor: the units say so, and process/monitor is made at
        # the start (a SWMR file takes no new dataset later); without it, at the first
        # frame that has one.
        self.monitored = monitored
        self.monitor = None
        self.path = path
        self.expected = -1 if expected is None else int(expected)
        self.target = output_target(path)
        self.tmp = temporary_name(self.target)  # renamed to the target at the first frame
        self.file = None
        try:
            # SWMR needs the newest file format; others keep the widest-read one.
            self.file = h5py.File(self.tmp, "w", **({"libver": "latest"} if swmr else {}))
            self._start(source)
            if swmr:
                self._start_swmr()
        except Exception as e:
            if self.file:
                self._stop_after_failure()
            self._abandon()
            raise WriteError(f"cannot write {path}: {_reason(e)}") from e
        except BaseException:
            self.close()
            raise

    def _start(self, source: str):
        import h5py

        self.file.attrs["default"] = "entry"
        self.file.attrs["creator"] = f"velquist_tools {__version__}"
        entry = self.file.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        self.data = entry.create_group("data")
        self.data.attrs["NX_class"] = "NXdata"
        self.data.attrs["signal"] = "intensity"
        text = h5py.string_dtype()
        self.labels = self.data.create_dataset("frames", (0,), maxshape=(None,), dtype=text,
                                               chunks=(256,))
        self.errors_text = self.data.create_dataset("frame_errors", (0,), maxshape=(None,),
                                                    dtype=text, chunks=(256,))
        self.process = entry.create_group("process")
        self._write_process(self.process, source)
        self.process["frames_expected"] = self.expected
        self.process["frames_written"] = 0
        self.process["completed"] = False
        self.intensity = self.errors = None
        self.radial = self.azimuthal = None
        self.kept = None
        self.n = 0
        if self.monitored:
            self._create_monitor()
        self.file.flush()

    def _write_process(self, process, source: str):
        process.attrs["NX_class"] = "NXprocess"
        process["program"] = "velquist_tools"
        process["version"] = __version__
        process["date"] = datetime.datetime.now(datetime.timezone.utc).isoformat()
        process["source"] = source
        for k in PONI_KEYS:
            process[k] = self.poni[k]
            process[k].attrs["units"] = UNITS[k]
        corrections = ("dark", "flat", "variance")
        for k, v in self.settings.as_dict().items():
            if k in corrections or k == "error_model":
                continue
            process[k] = "None" if v is None else (np.asarray(v) if isinstance(v, tuple) else v)
        self._write_corrections(process)

    def _write_corrections(self, process):
        from .corrections import describe, error_model_name

        s = self.settings
        provenance = self.provenance
        if provenance is None:
            provenance = {k: describe(getattr(s, k)) for k in ("dark", "flat", "variance")}
        for name, record in provenance.items():
            if record is None:
                continue
            group = process.create_group(name)
            group.attrs["NX_class"] = "NXnote"
            for k, v in record.items():
                if isinstance(v, list) and all(isinstance(x, str) for x in v):
                    import h5py

                    v = np.asarray(v, dtype=h5py.string_dtype())
                group[k] = np.asarray(v) if isinstance(v, list) else v
        process["error_model"] = error_model_name(s) or "none"

    def _create_monitor(self):
        self.monitored = True
        self.monitor = self.process.create_dataset("monitor", (self.n,), maxshape=(None,),
                                                   chunks=(256,), dtype=np.float64,
                                                   fillvalue=np.nan)

    def _start_swmr(self):
        """Every dataset made now, with the shapes the settings give (a SWMR file takes no new
        objects): the axes are NaN until the first frame that works."""
        s = self.settings
        shape = (s.n_azimuthal, s.bins) if s.is_cake else (s.bins,)
        self._create(shape, np.full(s.bins, np.nan),
                     np.full(s.n_azimuthal, np.nan) if s.is_cake else None)
        self.radial = self.azimuthal = None
        self.file.swmr_mode = True

    def _create(self, shape: tuple, radial, azimuthal):
        """Made at the first successful frame, when the axes are known (or at the start of a
        SWMR file)."""
        s = self.settings
        rows = _chunk_rows(int(np.prod(shape)) * 8)
        kw = dict(maxshape=(None,) + shape, chunks=(rows,) + shape, dtype=np.float64,
                  fillvalue=np.nan)
        self.intensity = self.data.create_dataset("intensity", (self.n,) + shape, **kw)
        if s.errors:
            self.errors = self.data.create_dataset("errors", (self.n,) + shape, **kw)
        units = "counts/monitor" if self.monitored else "counts"
        for ds in (self.intensity, self.errors):
            if ds is not None:
                ds.attrs["units"] = units
        if s.reduce != "mean":
            self.kept = self.data.create_dataset("kept", (self.n,) + shape, **kw)
            self.kept.attrs["long_name"] = "pixels kept per bin"
        unit = _core.radial_unit(s.unit)
        units, name = unit["nexus_units"], unit["axis_name"]
        radial = self.radial_ds = self.data.create_dataset("radial", data=radial)
        radial.attrs["units"] = units
        radial.attrs["long_name"] = f"{name} ({units})"
        axes = [".", "radial"]
        self.azimuthal_ds = None
        if azimuthal is not None:
            az = self.azimuthal_ds = self.data.create_dataset("azimuthal", data=azimuthal)
            az.attrs["units"] = "deg"
            az.attrs["long_name"] = "chi (deg)"
            axes = [".", "azimuthal", "radial"]
            self.data.attrs["azimuthal_indices"] = 1
        self.data.attrs["axes"] = axes
        self.data.attrs["radial_indices"] = len(axes) - 1
        self.radial, self.azimuthal = np.asarray(radial), azimuthal

    def add(self, fr: FrameResult) -> str:
        """Append one frame (a failed one gets NaN rows); returns its error text ("" if none).

        Raises :class:`WriteError` when the file cannot take the frame; the frames before
        it stay readable, and the writer is closed.
        """
        error = fr.error or ""
        r = fr.result
        if r is not None and self.intensity is not None and self.radial is not None and not (
                np.array_equal(self.radial, r.radial)
                and (r.azimuthal is None or np.array_equal(self.azimuthal, r.azimuthal))):
            error = "its bins differ from the first frame's (a frame of another shape?)"
            r = None
        try:
            self._append(fr.label, r, error, fr.monitor)
            if self.tmp is not None:  # the first frame: this run has something to keep
                os.replace(self.tmp, self.target)
                self.tmp = None
        except Exception as e:  # noqa: BLE001  (h5py reports a full disk in several types)
            self._stop_after_failure()
            raise WriteError(f"writing {self.path} stopped at frame {self.n + 1} "
                             f"({fr.label}): {_reason(e)}") from e
        self.n += 1
        return error

    def _append(self, label: str, r: Optional[Result], error: str, monitor: Optional[float] = None):
        # The rows go first and the label and error last, and the count is raised only after
        # all of them: a frame cut short by a full disk is never a labelled row of NaN with
        # no error, and frames_written always counts whole frames.
        self._reserve(r)
        if monitor is not None and self.monitor is None:
            if self.swmr:
                raise ValueError("frames with a monitor need a writer opened with monitored=True")
            self._create_monitor()
        if r is not None and self.intensity is None:
            self._create(r.intensity.shape, r.radial, r.azimuthal)
        elif r is not None and self.radial is None:  # a SWMR file's first frame that worked
            self.radial_ds[...] = r.radial
            if self.azimuthal_ds is not None:
                self.azimuthal_ds[...] = r.azimuthal
            self.radial, self.azimuthal = np.asarray(r.radial), r.azimuthal
        n = self.n + 1
        rows = [ds for ds in (self.intensity, self.errors, self.kept) if ds is not None]
        for ds in rows + [self.labels, self.errors_text]:
            ds.resize(n, axis=0)
        if r is not None:
            self.intensity[n - 1] = r.intensity
            if self.errors is not None:
                self.errors[n - 1] = r.errors
            if self.kept is not None:
                self.kept[n - 1] = r.kept
        if self.monitor is not None:
            self.monitor.resize(n, axis=0)
            self.monitor[n - 1] = np.nan if monitor is None else monitor
        self.labels[n - 1] = label
        self.errors_text[n - 1] = error
        self.file.flush()
        self.process["frames_written"][()] = n
        self.file.flush()

    def _reserve(self, r: Optional[Result]):
        """Claim the disk space of the next frame before HDF5 writes it.

        A full disk then stops the run between two frames, where the file closes cleanly,
        instead of inside HDF5's own writes, after which the file can be neither flushed
        nor closed. The claim (a new chunk when the frame starts one, and room for the
        small records) lies past HDF5's end of file, so what is left of it stays as unused
        space at the end of the file.
        """
        need = 2**16
        if self.intensity is None and r is not None:  # the datasets are made with this frame
            need += ((2 if self.settings.errors else 1) + (r.kept is not None)) \
                * _chunk_rows(r.intensity.nbytes) * r.intensity.nbytes \
                + r.radial.nbytes + (0 if r.azimuthal is None else r.azimuthal.nbytes)
        for ds in (self.intensity, self.errors, self.kept):
            if ds is not None and self.n % ds.chunks[0] == 0:
                need += int(np.prod(ds.chunks)) * ds.dtype.itemsize
        try:
            fd = self.file.id.get_vfd_handle()
            end = self.file.id.get_filesize()
        except Exception:  # noqa: BLE001  (a driver without a file descriptor: no claim)
            return
        try:
            os.posix_fallocate(fd, end, need)
        except OSError as e:
            if e.errno in (errno.ENOSPC, errno.EFBIG, errno.EDQUOT):
                raise
            # A file system that cannot claim space ahead: write without the claim.

    def _stop_after_failure(self):
        """Close the file after a failed write; frames_written still counts the whole frames.

        A failure while claiming space leaves the file sound, and it is closed as usual;
        one inside HDF5's writes leaves it unable to flush, and it is let go of as it is.
        """
        file, self.file = self.file, None
        try:
            file.flush()
            file.close()
        except Exception:  # noqa: BLE001
            _close_unwritable(file)
        self._abandon()

    def finish(self):
        """Mark the run as ended cleanly and close the file (the end of a ``with`` block
        without an error does this)."""
        if self.file and self.tmp is None:
            try:
                self.process["frames_expected"][()] = max(self.expected, self.n)
                self.process["completed"][()] = True
                self.file.flush()
            except Exception as e:  # noqa: BLE001  (as in add: the file stays incomplete)
                self._stop_after_failure()
                raise WriteError(f"finishing {self.path} failed: {_reason(e)}") from e
        self.close()

    def close(self):
        """Close the file; a run stopped before its first frame leaves no file behind."""
        file, self.file = self.file, None
        if file:
            try:
                file.close()
            except Exception:  # noqa: BLE001
                # A close that cannot flush (full disk) must still let go of the file, or
                # the library tries again at interpreter exit and crashes.
                _close_unwritable(file)
                if self.tmp is None:
                    raise WriteError(f"closing {self.path} failed: the last frames may be "
                                     f"missing") from None
        self._abandon()

    def _abandon(self):
        if self.tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.tmp)
            self.tmp = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is None:
            self.finish()
        else:
            with contextlib.suppress(WriteError):  # the first error is the one to report
                self.close()


def _reason(e: BaseException) -> str:
    """One line for a write failure: HDF5 spreads the system's reason over several."""
    m = re.search(r"error message = '([^']*)'", str(e))
    if m:
        return m.group(1)
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return (str(e).splitlines() or [type(e).__name__])[0]


def _close_unwritable(file):
    """Close an HDF5 file whose last writes failed. HDF5 keeps such a file open with its
    unwritten changes and writes them again at every close, up to the interpreter's exit,
    where it crashes; so its last writes go to an unnamed file in memory: the file on disk
    keeps what was written before."""
    try:
        fd = file.id.get_vfd_handle()
        # Not /dev/null itself: HDF5 also sets the file's length when it closes it.
        sink = os.memfd_create("velquist-unwritable") if hasattr(os, "memfd_create") \
            else os.open(os.devnull, os.O_RDWR)
        try:
            os.dup2(sink, fd)
        finally:
            os.close(sink)
        file.close()
    except Exception:  # noqa: BLE001  (nothing more can be done for this file)
        pass


def is_nexus_name(output: str) -> bool:
    return os.path.splitext(output)[1].lower() in (".h5", ".hdf5", ".nxs", ".nx")


def open_writer(output: str, poni: dict, settings: Settings, source: str = "",
                expected: Optional[int] = None, provenance: Optional[dict] = None,
                swmr: bool = False, monitored: bool = False):
    """A NeXus writer for an output ending in .h5/.hdf5/.nxs/.nx, else a text folder writer.
    ``provenance``: the dark, flat and variance records (None: made from ``settings``);
    ``swmr``: a NeXus file others can read while it grows; ``monitored``: the frames come
    with monitor values."""
    if is_nexus_name(output):
        return NexusWriter(output, poni, settings, source, expected, provenance, swmr=swmr,
                           monitored=monitored)
    return TextWriter(output, poni, settings)
