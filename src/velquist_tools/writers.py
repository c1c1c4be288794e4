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
        radial                bin centres, attribute units
        azimuthal             cakes: bin centres in degrees
        frames                label of each frame
        frame_errors          "" for a frame that worked, else why it failed
      process                 NXprocess: program, version, date, the nine PONI
                              parameters, the settings

Frames are appended one by one and the file is flushed after each, so a crash
keeps every frame written before it. A failed frame's rows are NaN.
"""
from __future__ import annotations

import datetime
import os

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
    return lines


def write_text(path: str, result: Result, poni: dict, settings: Settings) -> str:
    """Write a 1-D result as ``.xye`` (with errors) or ``.xy``; returns the path written.

    Columns: radial (in ``result.unit``), intensity[, sigma], with 17 significant digits
    so that the values read back are the engine's exactly; empty bins are ``nan``.
    """
    if result.is_cake:
        raise ValueError("text patterns hold 1-D results; write cakes to a NeXus file (.h5/.nxs)")
    header = _header_lines(poni, settings, result.label)
    names = f"{result.unit} intensity" + (" sigma" if result.errors is not None else "")
    columns = [result.radial, result.intensity]
    if result.errors is not None:
        columns.append(result.errors)
    np.savetxt(path, np.column_stack(columns), fmt="%.17g",
               header="\n".join(header + [names]), comments="# ")
    return path


def text_name(label: str, errors: bool, index: int) -> str:
    """A file name for a frame's pattern: the label's file name, the frame index, .xye/.xy."""
    base = label.split("::")[0]
    stem = os.path.basename(base.rstrip("/\\")) or "frame"
    for suffix in (".gz", ".bz2"):
        stem = stem.removesuffix(suffix)
    stem = os.path.splitext(stem)[0] or stem
    if "[" in label:  # a frame of a stack: keep its index
        stem += "_" + label[label.rindex("[") + 1:].rstrip("]").zfill(5)
    if label.startswith("array"):
        stem = f"frame_{index:05d}"
    return stem + (".xye" if errors else ".xy")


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
            write_text(os.path.join(self.folder, name), fr.result, self.poni, self.settings)
        self.index += 1
        return fr.error or ""

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NexusWriter:
    """A NeXus/HDF5 file for a series, written frame by frame (layout in the module docstring)."""

    def __init__(self, path: str, poni: dict, settings: Settings, source: str = ""):
        import h5py

        self.settings, self.poni = settings, poni
        self.file = h5py.File(path, "w")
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
        self._write_process(entry.create_group("process"), source)
        self.intensity = self.errors = None
        self.n = 0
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
        for k, v in self.settings.as_dict().items():
            process[k] = "None" if v is None else (np.asarray(v) if isinstance(v, tuple) else v)

    def _create(self, r: Result):
        """Made at the first successful frame, when the axes are known."""
        s = self.settings
        shape = r.intensity.shape
        # A few frames per chunk keep HDF5's chunk index (and the memory it takes while a long
        # series is written) small; at most about 1 MiB per chunk, as a whole chunk is
        # rewritten at every flush.
        rows = int(max(1, min(8, 2**20 // max(1, r.intensity.nbytes))))
        kw = dict(maxshape=(None,) + shape, chunks=(rows,) + shape, dtype=np.float64,
                  fillvalue=np.nan)
        self.intensity = self.data.create_dataset("intensity", (self.n,) + shape, **kw)
        if s.errors:
            self.errors = self.data.create_dataset("errors", (self.n,) + shape, **kw)
        unit = _core.radial_unit(s.unit)
        units, name = unit["nexus_units"], unit["axis_name"]
        radial = self.data.create_dataset("radial", data=r.radial)
        radial.attrs["units"] = units
        radial.attrs["long_name"] = f"{name} ({units})"
        axes = [".", "radial"]
        if r.is_cake:
            az = self.data.create_dataset("azimuthal", data=r.azimuthal)
            az.attrs["units"] = "deg"
            az.attrs["long_name"] = "chi (deg)"
            axes = [".", "azimuthal", "radial"]
            self.data.attrs["azimuthal_indices"] = 1
        self.data.attrs["axes"] = axes
        self.data.attrs["radial_indices"] = len(axes) - 1
        self.radial, self.azimuthal = np.asarray(r.radial), r.azimuthal

    def add(self, fr: FrameResult) -> str:
        """Append one frame (a failed one gets NaN rows); returns its error text ("" if none)."""
        error = fr.error or ""
        r = fr.result
        if r is not None:
            if self.intensity is None:
                self._create(r)
            elif not (np.array_equal(self.radial, r.radial)
                      and (r.azimuthal is None or np.array_equal(self.azimuthal, r.azimuthal))):
                error = "its bins differ from the first frame's (a frame of another shape?)"
                r = None
        i = self.n
        self.n += 1
        for ds in (self.labels, self.errors_text):
            ds.resize((self.n,))
        self.labels[i] = fr.label
        self.errors_text[i] = error
        if self.intensity is not None:
            self.intensity.resize(self.n, axis=0)
            if self.errors is not None:
                self.errors.resize(self.n, axis=0)
            if r is not None:
                self.intensity[i] = r.intensity
                if self.errors is not None:
                    self.errors[i] = r.errors
        self.file.flush()
        return error

    def close(self):
        if self.file:
            self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_writer(output: str, poni: dict, settings: Settings, source: str = ""):
    """A NeXus writer for an output ending in .h5/.hdf5/.nxs/.nx, else a text folder writer."""
    if os.path.splitext(output)[1].lower() in (".h5", ".hdf5", ".nxs", ".nx"):
        return NexusWriter(output, poni, settings, source)
    return TextWriter(output, poni, settings)
