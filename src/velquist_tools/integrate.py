"""Integration of frames and whole sources, with NumPy results.

Every number comes from the engine (through ``velquist_tools._core``). This module chooses the
engine calls, keeps one integrator (and so one set of lookup tables) for a
whole series, applies the masks, and turns the engine's results into NumPy
arrays with their axes and units.

Empty bins
----------
The engine counts, with every result, the pixels each bin's mean is taken
over. A bin whose count is 0 (no unmasked pixel with a non-zero correction
reaches it, whatever the frame's values) is NaN here, in ``intensity`` and
``errors``, so that it cannot be mistaken for a measured zero.

Radial range
------------
``radial_range`` bounds every method, cakes and the histogram included: the
bins span the range and the pixels (or the parts of pixels, under pixel
splitting) outside it are left out.

Radial units
------------
"2th_deg" and "2th_rad" (scattering angle 2θ), "q_A^-1" and "q_nm^-1"
(q = 4π sin θ / λ), "d_A" (the d-spacing λ / (2 sin θ) in Å; bins ascend in
d, and a pixel at 2θ = 0 has no d and is left out) and "r_mm" (distance ·
tan 2θ in mm, the distance from the beam centre on a detector normal to the
beam; pixels from 2θ = 90° on are left out). Under pixel splitting a pixel
with a corner where the unit is undefined is left out as well. Without a
radial range, the d axis reaches the largest d on the detector (near the
beam centre); give one to bin the d-spacings of interest.

Azimuthal sectors and χ profiles
--------------------------------
``azimuthal_range=(lo, hi)`` in degrees selects a sector for a pattern too: χ
between lo and hi, across the ±180° seam when the sector holds it; (350, 370)
and (-10, 10) are the same sector, to the bit. Pixel splitting counts a pixel
cut by a sector edge by the part of its area inside (counting and
supersampling take whole pixels or sub-pixels by their centres); the
histogram method has no sectors. Errors treat the two parts of a pixel cut
by the ±180° seam inside a sector as two parts, as cakes do. A cake of one radial bin over a radial
range (``bins=1, n_azimuthal=N, radial_range=(lo, hi)``) is a χ profile: the
mean intensity of the ring lo … hi in each of N azimuthal bins.

Dark, flat, monitor and error models
------------------------------------
``dark`` is subtracted from every frame and ``flat`` divides it, each an array
or any readable source (a stack of darks is averaged, and the variance of that
mean enters the Poisson errors); ``monitor`` normalises each frame. A bin's
intensity is Σ w·(R − D) / (Σ w·c·F · m) and its variance Σ w²·var /
(Σ w·c·F · m)², var by ``error_model``: "poisson", a given ``variance`` array,
or "azimuthal" (the bin's own spread). :mod:`velquist_tools.corrections` gives
the definitions in full. Without them, results are those of plain
integration to the bit.

Outlier rejection
-----------------
``reduce`` sets how the pixels that reach a bin make its value. Each pixel (or,
under pixel splitting and supersampling, each pixel part: an entry of the
method's table with its weight w) has the corrected value x = I / c (c: solid
angle × polarization) and weighs u = w·c, so that the default, ``"mean"``, is
the u-weighted mean of x, Σ w·I / Σ w·c.

- ``"median"``: the u-weighted median of x. With the values sorted and C the
  running sum of their weights, the first value where C reaches half the total
  weight; where C equals half exactly, the mean of that value and the next
  (so equal weights give the ordinary median).
- ``"sigma_clip"``: the mean after discarding, round by round, the values more
  than ``clip_sigma`` standard deviations from the bin's mean, where the mean
  is Σ w·I / Σ w·c and the standard deviation the u-weighted population one
  (sqrt(Σ u·(x − mean)² / Σ u)) of the values still kept. Rounds stop when one
  discards nothing or after ``clip_iterations`` rounds; a round that would
  discard every value discards none. With nothing discarded the result is the
  mean, to the bit.

Both leave out pixels whose value or correction is not finite or whose
correction is not positive (the mean lets a NaN pixel make its bin NaN).
``Result.kept`` holds, per bin, how many pixels (table entries) the value was
taken over. Errors (``errors=True``) are the Poisson errors of the mean of the
kept pixels, sqrt(Σ w²·max(I, 0)) / Σ w·c; for the median, sqrt(π/2) times that
over all its pixels (the standard error of the median of normal samples).
The histogram method has no table rows to reduce and refuses both; cakes reduce
each cell.

Masks
-----
Pixels below zero (detector gaps, dead pixels) are masked in every frame by
default (``mask_negative=False`` switches that off); a mask file or array
(non-zero = excluded) is combined with it, in the frames' row order.
"""
from __future__ import annotations

import math
import os
import queue
import threading
import warnings
from dataclasses import asdict, dataclass, field, replace
from typing import Any, Iterator, Optional, Tuple

import numpy as np

from .frames import Frame, FrameError, check_row_order, iter_refs, load_mask, read_refs, to_frame
from .poni import RowOrderWarning, load_poni, resolve_row_order

METHODS = ("histogram", "counting", "pixel_split", "supersampled")


@dataclass(frozen=True)
class Settings:
    """How frames are integrated (the engine's settings plus the layer's own).

    Parameters
    ----------
    bins : radial bins.
    n_azimuthal : azimuthal bins of a cake; None for a 1-D pattern.
    unit : "2th_deg" (default), "2th_rad", "q_A^-1", "q_nm^-1", "d_A" or "r_mm" (see the
        module's documentation for their definitions).
    method : "pixel_split" (default), "counting", "supersampled" or "histogram".
    n_ss : sub-pixels per side for "supersampled" (engine default 5).
    polarization : polarization factor from -1 to 1, None for no correction.
    radial_range : (low, high) in ``unit``, None for the full range; bounds patterns and
        cakes of every method.
    azimuthal_range : (low, high) in degrees; None for the full circle. For a pattern, the
        sector it is taken over (at most 360 degrees wide; a table method).
    errors : Poisson error propagation.
    mask_negative : mask pixels below zero in every frame.
    row_order : "flipped" or "as-stored" (see :mod:`velquist_tools.frames`), or None
        (default): the order the PONI file records, "flipped" when it records none.
    dark : dark frame subtracted from every frame: an array (2-D, or 3-D for a stack) or
        any readable source; a stack is averaged. Top row first, like the frames.
    flat : flat field dividing every frame, likewise; pixels where it is not a positive
        finite number are left out.
    variance : per-pixel variance of the raw counts replacing the Poisson one (implies
        ``errors``).
    error_model : "poisson" (default with errors) or "azimuthal" (implies ``errors``).
    reduce : "mean" (default), "median" or "sigma_clip": how a bin's pixels make its value
        (see the module's documentation, "Outlier rejection"); not for "histogram".
    clip_sigma : "sigma_clip" discards values more than this many standard deviations
        from the bin's mean (positive; default 3).
    clip_iterations : "sigma_clip" discards at most this many times (default 5; 0 gives
        the mean of the usable pixels).
    """

    bins: int = 1000
    n_azimuthal: Optional[int] = None
    unit: str = "2th_deg"
    method: str = "pixel_split"
    n_ss: Optional[int] = None
    polarization: Optional[float] = None
    radial_range: Optional[Tuple[float, float]] = None
    azimuthal_range: Optional[Tuple[float, float]] = None
    errors: bool = False
    mask_negative: bool = True
    row_order: Optional[str] = None
    # Arrays or sources: kept out of comparisons and repr (as_dict describes them).
    dark: Any = field(default=None, compare=False, repr=False)
    flat: Any = field(default=None, compare=False, repr=False)
    variance: Any = field(default=None, compare=False, repr=False)
    error_model: Optional[str] = None
    reduce: str = "mean"
    clip_sigma: float = 3.0
    clip_iterations: int = 5

    def __post_init__(self):
        self._check_corrections()
        if not isinstance(self.bins, (int, np.integer)) or self.bins < 1:
            raise ValueError(f"bins must be a positive integer, not {self.bins!r}")
        if self.n_azimuthal is not None and (not isinstance(self.n_azimuthal, (int, np.integer))
                                             or self.n_azimuthal < 1):
            raise ValueError(f"azimuthal bins must be a positive integer, not {self.n_azimuthal!r}")
        if self.n_azimuthal is not None and self.method.lower() == "histogram":
            raise ValueError("cakes need a table method (counting, pixel_split or supersampled): "
                             "the histogram method gives only a radial profile")
        if self.polarization is not None:
            # The engine takes any number; outside [-1, 1] the correction divides by values near
            # zero or flips signs, and NaN turns every bin into NaN without an error.
            p = float(self.polarization)
            if not -1.0 <= p <= 1.0:
                raise ValueError(f"polarization must be a number from -1 to 1, not {p!r}")
            object.__setattr__(self, "polarization", p)
        for name in ("radial_range", "azimuthal_range"):
            value = getattr(self, name)
            if value is not None:
                lo, hi = (float(v) for v in value)
                if not lo < hi:
                    raise ValueError(f"{name} must be (low, high) with low < high, not {value!r}")
                object.__setattr__(self, name, (lo, hi))
        if self.azimuthal_range is not None and self.n_azimuthal is None:
            if self.method.lower() == "histogram":
                raise ValueError("an azimuthal sector needs a table method (counting, pixel_split or "
                                 "supersampled)")
            from . import _core

            _core.sector(*self.azimuthal_range)  # refused here, not on every frame
        if self.row_order is not None:
            check_row_order(self.row_order)
        self._check_reduce()

    def _check_reduce(self):
        from . import _core

        if not isinstance(self.clip_iterations, (int, np.integer)) or isinstance(self.clip_iterations, bool):
            raise ValueError(f"clip_iterations must be a non-negative integer, not {self.clip_iterations!r}")
        reduce = _core.reduction(str(self.reduce), float(self.clip_sigma), int(self.clip_iterations))
        if reduce != "mean" and self.method.lower() == "histogram":
            raise ValueError("median and sigma clipping need a table method (counting, pixel_split or "
                             "supersampled)")
        if reduce != "mean" and self.error_model == "azimuthal":
            raise ValueError("median and sigma clipping take Poisson or given variances, not the "
                             "azimuthal error model")
        object.__setattr__(self, "reduce", reduce)
        object.__setattr__(self, "clip_sigma", float(self.clip_sigma))
        object.__setattr__(self, "clip_iterations", int(self.clip_iterations))

    def _check_corrections(self):
        if self.error_model is not None:
            from .corrections import ERROR_MODELS

            if self.error_model not in ERROR_MODELS:
                raise ValueError(f"error_model must be 'poisson' or 'azimuthal', not {self.error_model!r}")
        if self.variance is not None and self.error_model == "azimuthal":
            raise ValueError("a variance array and the azimuthal error model exclude each other")
        if self.variance is not None or self.error_model is not None:
            object.__setattr__(self, "errors", True)  # an error model asks for errors
        if self.method.lower() == "histogram" and (
                self.dark is not None or self.variance is not None or self.error_model == "azimuthal"):
            raise ValueError("a dark, a variance array and azimuthal errors need a table method "
                             "(counting, pixel_split or supersampled)")

    @property
    def is_cake(self) -> bool:
        return self.n_azimuthal is not None

    def as_dict(self) -> dict:
        """Every setting as plain values; a dark, flat or variance array as a digest."""
        from .corrections import array_digest

        d = asdict(replace(self, dark=None, flat=None, variance=None))
        for name in ("dark", "flat", "variance"):
            v = getattr(self, name)
            if isinstance(v, np.ndarray):
                d[name] = f"array sha256:{array_digest(v)}"
            elif v is not None:
                d[name] = os.fspath(v)
        return d

    def make_integrator(self, poni: dict, threads: Optional[int] = None):
        """A new engine integrator (``velquist_tools._core.Integrator``) with these settings
        (names checked by the engine); ``threads``: engine threads per call, None for all.

        The geometry is checked too: the engine accepts any numbers when it is built and
        refuses an unmappable geometry (no pixel size, the detector at the sample, no
        wavelength for q) only when it integrates, which would fail every frame of a series
        with the same error. A one-pixel frame finds that out here, once.
        """
        from . import _core

        integ = _core.Integrator(dict(poni), unit=self.unit, method=self.method, n_ss=self.n_ss,
                                 polarization=self.polarization, radial_range=self.radial_range,
                                 threads=threads)
        try:
            integ.integrate1d(np.zeros((1, 1)), 1)
        except ValueError as e:
            raise ValueError(f"the geometry cannot be used: {e}") from None
        return integ


@dataclass(frozen=True)
class Result:
    """The integration of one frame.

    Attributes
    ----------
    label : where the frame came from.
    radial : bin centres, in ``unit``; shape (n_radial,).
    intensity : shape (n_radial,) for a pattern, (n_azimuthal, n_radial) for a cake;
        NaN in empty bins.
    errors : Poisson errors, same shape, or None.
    azimuthal : azimuthal bin centres in degrees for a cake, else None.
    unit : the radial unit ("2th_deg", "2th_rad", "q_A^-1", "q_nm^-1", "d_A", "r_mm").
    kept : with ``reduce="median"`` or ``"sigma_clip"``, per bin the number of pixels
        (table entries) its value is taken over (0 in empty bins), else None.

    The arrays may be read-only: they can share the engine's storage.
    """

    label: str
    radial: np.ndarray
    intensity: np.ndarray
    errors: Optional[np.ndarray] = None
    azimuthal: Optional[np.ndarray] = None
    unit: str = "2th_deg"
    monitor: Optional[float] = None  # the frame's monitor, None without one
    kept: Optional[np.ndarray] = None

    @property
    def is_cake(self) -> bool:
        return self.azimuthal is not None


@dataclass(frozen=True)
class FrameResult:
    """One frame of a series: its result, or the reason it failed (exactly one is set)."""

    label: str
    result: Optional[Result] = None
    error: Optional[str] = None
    monitor: Optional[float] = None  # the frame's monitor, None without one

    @property
    def ok(self) -> bool:
        return self.error is None


def _same_mask(a: Optional[np.ndarray], b: Optional[np.ndarray]) -> bool:
    # Identity first: frames without negative pixels share the file mask object itself.
    return a is b or (a is not None and b is not None and a.shape == b.shape
                      and np.array_equal(a, b))


# What an engine call raises for a frame it cannot integrate.
_ENGINE_ERRORS = (ValueError, RuntimeError, TypeError, MemoryError)

# Frames per engine call in a series: the engine reads its table once for up to
# eight frames, so longer calls gain nothing and only hold more frames in memory.
FRAMES_PER_CALL = 8


class _ReadAhead:
    """Items of an iterator, read on a thread of their own up to ``depth`` ahead.

    Reading (decompression, file access) then overlaps the integration, which
    releases the interpreter lock. An exception of the iterator is raised here,
    after the items read before it; stopping early stops the reader too.
    """

    def __init__(self, items, depth: int, stop: Optional[threading.Event] = None):
        self._queue: "queue.Queue" = queue.Queue(maxsize=depth)
        # Set on close; an iterator that waits (a followed source) waits on it too.
        self._stop = stop if stop is not None else threading.Event()
        self._thread = threading.Thread(target=self._read, args=(items,), name="velquist-reader",
                                        daemon=True)
        self._thread.start()

    def _put(self, entry) -> bool:
        while not self._stop.is_set():
            try:
                self._queue.put(entry, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def _read(self, items):
        try:
            for item in items:
                if not self._put(("item", item)):
                    return
            self._put(("end", None))
        except BaseException as e:  # noqa: BLE001  (handed to the consuming thread)
            self._put(("raise", e))
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()  # on this thread, which ran it: open files are closed here

    def waiting(self) -> bool:
        """Whether an item is ready without waiting for the reader."""
        return not self._queue.empty()

    def __iter__(self):
        try:
            while True:
                kind, value = self._queue.get()
                if kind == "end":
                    return
                if kind == "raise":
                    raise value
                yield value
        finally:
            self.close()

    def close(self):
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()


class FrameIntegrator:
    """One geometry and one set of settings, for any number of frames.

    Keeps one engine integrator (``velquist_tools._core``), so its lookup tables
    are built once per frame shape. The radial range bounds every method, cakes
    and the histogram included. Use one per thread: it is not shared between
    threads (nothing breaks if it is, but the calls then wait for each other's
    mask changes).

    ``threads`` sets the engine threads of each call (None: every core).
    ``workers`` sets how many frames of a series go to the engine in one call
    (default 8; they share the table's passes), while the next frames are read
    on a thread of their own. Neither changes any result, to the bit.

    Frames and the mask, arrays and files alike, are taken top row first and put
    in ``settings.row_order``; when that is None, in the order the PONI file
    records (``settings.row_order`` then holds the order used). A given order
    that contradicts the file's record wins, with a :class:`RowOrderWarning`.

    >>> fi = FrameIntegrator("detector.poni", bins=2000, errors=True)   # doctest: +SKIP
    >>> r = fi.integrate(np.load("frame.npy"))                          # doctest: +SKIP
    >>> for fr in fi.series("scan.h5"):                                 # doctest: +SKIP
    ...     print(fr.label, fr.ok)
    """

    def __init__(self, poni, settings: Optional[Settings] = None, *, mask=None,
                 workers: Optional[int] = None, threads: Optional[int] = None, **kwargs):
        if settings is None:
            settings = Settings(**kwargs)
        elif kwargs:
            settings = replace(settings, **kwargs)
        for name, value in (("workers", workers), ("threads", threads)):
            if value is not None and (not isinstance(value, (int, np.integer)) or value < 1):
                raise ValueError(f"{name} must be a positive integer, not {value!r}")
        order, note = resolve_row_order(poni, settings.row_order)
        if note:
            warnings.warn(note, RowOrderWarning, stacklevel=2)
        self.settings = settings = replace(settings, row_order=order)
        self.poni = load_poni(poni)
        self.workers = workers
        self.threads = threads
        self._integ = settings.make_integrator(self.poni, threads=threads)
        # The mask is read once and, file or array, put in the frames' row order.
        self._file_mask = None if mask is None else load_mask(mask, row_order=settings.row_order)
        self._mask = None  # the mask set on the engine (None: no mask)
        self._set_corrections()
        if mask is not None:
            from .corrections import describe

            # Recorded like the dark and the flat: which pixels were left out is part of the result.
            self.provenance["mask"] = describe(mask if isinstance(mask, np.ndarray) else os.fspath(mask))

    def _set_corrections(self):
        # Read once, in the frames' row order; the engine checks their shape on every frame.
        from .corrections import read_pixel_input

        s = self.settings
        order = s.row_order
        dark = None if s.dark is None else read_pixel_input(s.dark, "dark", order)
        flat = None if s.flat is None else read_pixel_input(s.flat, "flat", order)
        variance = None if s.variance is None else read_pixel_input(s.variance, "variance", order,
                                                                    stack=False)
        self._integ.set_corrections(
            dark=None if dark is None else dark.values,
            dark_variance=None if dark is None or not s.errors else dark.variance,
            flat=None if flat is None else flat.values,
            variance=None if variance is None else variance.values)
        self.provenance = {name: inp.provenance for name, inp in
                           (("dark", dark), ("flat", flat), ("variance", variance)) if inp is not None}

    # --- masks ------------------------------------------------------------------------------

    def frame_mask(self, data: np.ndarray) -> Optional[np.ndarray]:
        """The mask a frame is integrated with (True = excluded), or None for none."""
        mask = self._file_mask
        if mask is not None and mask.shape != data.shape:
            raise ValueError(f"mask shape {mask.shape} does not match the frame shape {data.shape}")
        if self.settings.mask_negative:
            negative = data < 0
            if negative.any():
                mask = negative if mask is None else (mask | negative)
        return mask

    def _use_mask(self, mask: Optional[np.ndarray]):
        # Only a changed mask goes to the engine: an unchanged one keeps the
        # engine's per-series sums, computed once for it.
        if not _same_mask(mask, self._mask):
            self._integ.set_mask(mask)
            self._mask = mask

    # --- engine calls -----------------------------------------------------------------------

    def _azimuthal_range_rad(self):
        r = self.settings.azimuthal_range
        return None if r is None else (math.radians(r[0]), math.radians(r[1]))

    def _sector_rad(self):
        from . import _core

        r = self.settings.azimuthal_range
        return None if r is None else _core.sector(*r)

    def _call_many(self, images: list, monitors: Optional[list] = None) -> list:
        s = self.settings
        model = s.error_model or "poisson"
        if monitors is not None and all(m is None for m in monitors):
            monitors = None
        elif monitors is not None:
            monitors = [1.0 if m is None else m for m in monitors]
        reduce = dict(reduce=s.reduce, clip_sigma=s.clip_sigma, clip_iterations=s.clip_iterations)
        if s.is_cake:
            return self._integ.integrate2d_many(images, s.bins, s.n_azimuthal, errors=s.errors,
                                                azimuthal_range=self._azimuthal_range_rad(),
                                                error_model=model, monitors=monitors, **reduce)
        return self._integ.integrate1d_many(images, s.bins, errors=s.errors,
                                            azimuthal_range=self._sector_rad(),
                                            error_model=model, monitors=monitors, **reduce)

    def _result(self, res: dict, label: str, monitor: Optional[float] = None) -> Result:
        intensity, errors = res["intensity"], res["errors"]
        empty = res["count"] == 0
        if empty.any():
            intensity = np.where(empty, np.nan, intensity)
            if errors is not None:
                errors = np.where(empty, np.nan, errors)
        azimuthal = res["azimuthal"]
        if azimuthal is not None:
            azimuthal = np.degrees(azimuthal)
        return Result(label=label, radial=res["radial"], intensity=intensity, errors=errors,
                      azimuthal=azimuthal, unit=self.settings.unit, monitor=monitor,
                      kept=res.get("kept"))

    # --- public -----------------------------------------------------------------------------

    def prepare(self, data) -> np.ndarray:
        """A frame as the engine takes it: C-contiguous, in the layer's row order, in its own
        type when the engine reads it as it is (see :func:`~velquist_tools.frames.to_frame`)."""
        if isinstance(data, Frame):
            return data.data
        return to_frame(data, self.settings.row_order)

    def integrate(self, frame, label: Optional[str] = None, *, monitor=None) -> Result:
        """Integrate one frame: a :class:`~velquist_tools.frames.Frame`, or a 2-D array of
        any real dtype (top row first, put in the layer's row order like a file's frame).
        ``monitor``: a positive finite number the frame is normalised by (ValueError
        otherwise), or None."""
        from .corrections import read_monitor

        if isinstance(frame, Frame):
            label = label or frame.label
        m = read_monitor(monitor)
        if isinstance(m, np.ndarray):
            if m.shape != (1,):
                raise ValueError(f"one frame takes one monitor value, not {m.shape[0]}")
            m = float(m[0])
        data = self.prepare(frame)
        self._use_mask(self.frame_mask(data))
        res = self._call_many([data]) if m is None else self._call_many([data], [m])
        return self._result(res[0], label or "array", m)

    def series(self, source, frames: Optional[slice] = None, *, monitor=None,
               follow: bool = False, idle_timeout: Optional[float] = None,
               poll_interval: Optional[float] = None,
               stop: Optional[threading.Event] = None) -> Iterator[FrameResult]:
        """Integrate every frame of a source; yields one :class:`FrameResult` per frame, in order.

        ``source`` is anything :func:`~velquist_tools.frames.iter_frames` takes, or an
        iterable of :class:`~velquist_tools.frames.FrameRef`. Frames are read on a
        thread of their own while the previous ones are integrated, and go to the
        engine a few at a time (``workers``), so that they share the table's passes;
        at most a few such groups are held in memory. Every result is bit-identical
        to :meth:`integrate` of its frame alone. A frame that cannot be read or
        integrated gives a failed :class:`FrameResult` and the series goes on.

        ``monitor`` normalises each frame: a number (every frame), a sequence with one
        value per frame, or ``"file.h5::/path/to/dataset"``; with ``frames``, a sequence is
        cut to the same range. A frame whose monitor is zero, negative or not finite, or
        that has no value, fails with the reason.

        ``follow=True`` integrates a source that a detector is still writing (one
        folder, file pattern or HDF5 file; :mod:`velquist_tools.follow` tells the
        order and when a frame counts as complete): frames as they appear, each once,
        until nothing changed in the source for ``idle_timeout`` seconds (default 60)
        or until the event ``stop`` is set; the frames read by then are integrated
        first. ``poll_interval`` (default 0.1 s) is the time between two looks at the
        source.

        >>> for fr in fi.series("live/", follow=True, idle_timeout=30):   # doctest: +SKIP
        ...     print(fr.label)
        """
        from .corrections import read_monitor

        monitors = read_monitor(monitor)  # a bad file fails here, before any frame
        if frames is not None and isinstance(monitors, np.ndarray):
            monitors = monitors[frames]  # the stack's range, taken from its monitor too
        if follow:
            return self._follow(source, frames, idle_timeout, poll_interval, stop, monitors)
        for name, value in (("idle_timeout", idle_timeout), ("poll_interval", poll_interval),
                            ("stop", stop)):
            if value is not None:
                raise ValueError(f"{name} applies to a followed source (follow=True)")
        items = read_refs(iter_refs(source, frames), self.settings.row_order)
        return self._series(items, monitors)

    def _follow(self, source, frames, idle_timeout, poll_interval, stop, monitors):
        from .follow import (DEFAULT_IDLE_TIMEOUT_S, DEFAULT_POLL_INTERVAL_S, _check_seconds,
                             follow_frames, watch)

        idle_timeout = _check_seconds("idle_timeout", DEFAULT_IDLE_TIMEOUT_S
                                      if idle_timeout is None else idle_timeout)
        poll_interval = _check_seconds("poll_interval", DEFAULT_POLL_INTERVAL_S
                                       if poll_interval is None else poll_interval)
        watcher = source if hasattr(source, "poll") else watch(source, frames)
        closing = threading.Event()
        items = follow_frames(watcher, self.settings.row_order, idle_timeout=idle_timeout,
                              poll_interval=poll_interval, stop=stop, wake=closing)
        return self._series(items, monitors, closing)

    def _series(self, items: Iterator, monitors=None, closing: Optional[threading.Event] = None
                ) -> Iterator[FrameResult]:
        from .corrections import monitor_of

        per_call = self.workers or FRAMES_PER_CALL
        ahead = _ReadAhead(items, depth=2 * per_call, stop=closing)
        group: list = []  # consecutive frames of one shape and one mask, with their monitors
        index = -1
        try:
            for item in ahead:
                index += 1
                try:
                    m = monitor_of(monitors, index)
                except IndexError as e:
                    yield from self._integrate_group(group)
                    group = []
                    yield FrameResult(item.label, error=str(e))
                    continue
                if isinstance(item, FrameError):
                    yield from self._integrate_group(group)
                    group = []
                    yield FrameResult(item.label, error=item.error, monitor=m)
                    continue
                try:
                    mask = self.frame_mask(item.data)
                except ValueError as e:
                    yield from self._integrate_group(group)
                    group = []
                    yield FrameResult(item.label, error=str(e), monitor=m)
                    continue
                if group and (item.data.shape != group[0][0].data.shape or not _same_mask(mask, self._mask)):
                    yield from self._integrate_group(group)
                    group = []
                if not group:
                    self._use_mask(mask)
                group.append((item, m))
                # A full group goes now; so does a shorter one when the reader is
                # behind: waiting for it would only idle the engine.
                if len(group) >= per_call or not ahead.waiting():
                    yield from self._integrate_group(group)
                    group = []
            yield from self._integrate_group(group)
        finally:
            ahead.close()

    def _integrate_group(self, group: list) -> Iterator[FrameResult]:
        if not group:
            return
        try:
            images, monitors = [f.data for f, _ in group], [m for _, m in group]
            results = (self._call_many(images) if all(m is None for m in monitors)
                       else self._call_many(images, monitors))
        except _ENGINE_ERRORS as e:
            if len(group) == 1:
                yield FrameResult(group[0][0].label, error=str(e), monitor=group[0][1])
                return
            # One call fails for all its frames: the frames alone tell which failed.
            for entry in group:
                yield from self._integrate_group([entry])
            return
        for (f, m), res in zip(group, results):
            yield FrameResult(f.label, self._result(res, f.label, m), monitor=m)


def integrate(frame, poni, **kwargs) -> Result:
    """Integrate one frame (array of any real dtype, or a path) with the given settings.

    Keyword arguments are those of :class:`Settings`, plus ``mask`` and ``monitor``. For many
    frames use :class:`FrameIntegrator` (it builds the lookup tables once).

    >>> r = integrate("frame.cbf", "detector.poni", bins=2000)   # doctest: +SKIP
    >>> r.radial, r.intensity                                     # doctest: +SKIP
    """
    mask = kwargs.pop("mask", None)
    monitor = kwargs.pop("monitor", None)
    fi = FrameIntegrator(poni, mask=mask, **kwargs)
    if isinstance(frame, np.ndarray):
        return fi.integrate(frame, monitor=monitor)
    for fr in fi.series(frame, monitor=monitor):
        if not fr.ok:
            raise ValueError(fr.error)
        return fr.result
    raise ValueError("the source holds no frame")


def integrate_series(source, poni, *, mask=None, workers=None, threads=None,
                     frames: Optional[slice] = None, monitor=None, **kwargs) -> Iterator[FrameResult]:
    """Integrate every frame of a source: one :class:`FrameResult` per frame, in input order.
    ``monitor`` as for :meth:`FrameIntegrator.series`."""
    fi = FrameIntegrator(poni, mask=mask, workers=workers, threads=threads, **kwargs)
    return fi.series(source, frames, monitor=monitor)
