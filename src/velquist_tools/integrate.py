"""Integration of frames and whole sources, with NumPy results.

Every number comes from the ``velquist`` engine. This module chooses the
engine calls, keeps one integrator (and so one set of lookup tables) for a
whole series, applies the masks, and turns the engine's results into NumPy
arrays with their axes and units.

Empty bins
----------
The engine reports a bin that no pixel reached as 0. Here such bins are NaN
(in ``intensity`` and ``errors``), so that they cannot be mistaken for
measured zeros: a bin is empty when no unmasked pixel with a non-zero
correction contributes to it, whatever the frame's values.

Masks
-----
Pixels below zero (detector gaps, dead pixels) are masked in every frame by
default (``mask_negative=False`` switches that off); a mask file or array
(non-zero = excluded) is combined with it, in the frames' row order.
"""
from __future__ import annotations

import hashlib
import math
import queue
import time
import warnings
from dataclasses import asdict, dataclass, replace
from typing import Iterator, Optional, Tuple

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
    unit : "2th_deg" (default), "2th_rad", "q_A^-1" or "q_nm^-1".
    method : "pixel_split" (default), "counting", "supersampled" or "histogram".
    n_ss : sub-pixels per side for "supersampled" (engine default 5).
    polarization : polarization factor from -1 to 1, None for no correction.
    radial_range : (low, high) in ``unit``, None for the full range.
    azimuthal_range : (low, high) in degrees, for cakes; None for the full circle.
    errors : Poisson error propagation.
    mask_negative : mask pixels below zero in every frame.
    row_order : "flipped" or "as-stored" (see :mod:`velquist_tools.frames`), or None
        (default): the order the PONI file records, "flipped" when it records none.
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

    def __post_init__(self):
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
        if self.azimuthal_range is not None and self.n_azimuthal is None:
            raise ValueError("an azimuthal range applies to cakes only")
        for name in ("radial_range", "azimuthal_range"):
            value = getattr(self, name)
            if value is not None:
                lo, hi = (float(v) for v in value)
                if not lo < hi:
                    raise ValueError(f"{name} must be (low, high) with low < high, not {value!r}")
                object.__setattr__(self, name, (lo, hi))
        if self.row_order is not None:
            check_row_order(self.row_order)

    @property
    def is_cake(self) -> bool:
        return self.n_azimuthal is not None

    def as_dict(self) -> dict:
        return asdict(self)

    def make_integrator(self, poni: dict):
        """A new ``velquist.Integrator`` with these settings (names checked by the engine).

        The geometry is checked too: the engine accepts any numbers when it is built and
        refuses an unmappable geometry (no pixel size, the detector at the sample, no
        wavelength for q) only when it integrates, which would fail every frame of a series
        with the same error. A one-pixel frame finds that out here, once.
        """
        import velquist

        integ = velquist.Integrator.from_poni_dict(
            dict(poni), method=self.method, polarization_factor=self.polarization, n_ss=self.n_ss,
            unit=self.unit, radial_range=self.radial_range)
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
    unit : the radial unit ("2th_deg", "2th_rad", "q_A^-1", "q_nm^-1").

    The arrays may be read-only: they can share the engine's storage.
    """

    label: str
    radial: np.ndarray
    intensity: np.ndarray
    errors: Optional[np.ndarray] = None
    azimuthal: Optional[np.ndarray] = None
    unit: str = "2th_deg"

    @property
    def is_cake(self) -> bool:
        return self.azimuthal is not None


@dataclass(frozen=True)
class FrameResult:
    """One frame of a series: its result, or the reason it failed (exactly one is set)."""

    label: str
    result: Optional[Result] = None
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


def _digest(mask: Optional[np.ndarray]) -> Optional[bytes]:
    return None if mask is None else hashlib.blake2b(mask, digest_size=16).digest()


def _same_mask(a: Optional[np.ndarray], b: Optional[np.ndarray]) -> bool:
    # Identity first: frames without negative pixels share the file mask object itself.
    return a is b or (a is not None and b is not None and a.shape == b.shape
                      and np.array_equal(a, b))


class FrameIntegrator:
    """One geometry and one set of settings, for any number of frames.

    Keeps one ``velquist.Integrator``, so its lookup tables are built once per
    frame shape. Not thread-safe (the module binds an integrator to the thread
    that made it): make one per thread.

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
        order, note = resolve_row_order(poni, settings.row_order)
        if note:
            warnings.warn(note, RowOrderWarning, stacklevel=2)
        self.settings = settings = replace(settings, row_order=order)
        self.poni = load_poni(poni)
        self.workers = workers
        self.threads = threads
        self._integ = settings.make_integrator(self.poni)
        # The mask is read once and, file or array, put in the frames' row order.
        self._file_mask = None if mask is None else load_mask(mask, row_order=settings.row_order)
        self._mask = None  # the mask set on the engine (None: no mask)
        self._mask_digest = None  # and its digest, the key of the empty-bin cache
        self._empty = {}  # (shape, mask digest) → bool array of empty bins

    # --- masks and empty bins ---------------------------------------------------------------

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

    def _use_mask(self, data: np.ndarray) -> np.ndarray:
        """Set the frame's mask on the engine if it differs; returns the frame's empty bins."""
        mask = self.frame_mask(data)
        if not _same_mask(mask, self._mask):
            self._set_engine_mask(mask)
            self._mask, self._mask_digest = mask, _digest(mask)
        return self._empty_bins(data.shape, self._mask_digest)

    def _set_engine_mask(self, mask: Optional[np.ndarray]):
        # A streaming batch holds the integrator until its last thread has ended, which can be
        # a moment after its iterator is exhausted; setters refuse meanwhile.
        deadline = time.monotonic() + 10.0
        while True:
            try:
                self._integ.set_mask(mask)
                break
            except ValueError as e:
                if "in use" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.002)

    def _empty_bins(self, shape, digest) -> np.ndarray:
        key = (shape, digest)
        if key not in self._empty:
            # Integrating ones: a bin is 0 (or NaN) exactly when nothing contributes to it.
            res = self._call(np.ones(shape)).arrays()
            ones = res["intensity"]
            if len(self._empty) >= 64:  # frames whose masks keep changing: forget the oldest
                del self._empty[next(iter(self._empty))]
            self._empty[key] = (ones == 0) | np.isnan(ones)
        return self._empty[key]

    # --- engine calls -----------------------------------------------------------------------

    def _azimuthal_range_rad(self):
        r = self.settings.azimuthal_range
        return None if r is None else (math.radians(r[0]), math.radians(r[1]))

    def _call(self, data: np.ndarray):
        s = self.settings
        if s.is_cake:
            return self._integ.integrate2d(data, s.bins, s.n_azimuthal, s.errors,
                                           self._azimuthal_range_rad())
        return self._integ.integrate1d(data, s.bins, s.errors)

    def _batch_iter(self, images):
        s = self.settings
        if s.is_cake:
            return self._integ.batch2d_iter(images, s.bins, s.n_azimuthal, s.errors,
                                            self._azimuthal_range_rad(), self.workers, self.threads)
        return self._integ.batch1d_iter(images, s.bins, s.errors, self.workers, self.threads)

    def _result(self, res, label: str, empty: np.ndarray) -> Result:
        a = res.arrays()
        intensity, errors = a["intensity"], a.get("errors")
        if empty.any():
            intensity = np.where(empty, np.nan, intensity)
            if errors is not None:
                errors = np.where(empty, np.nan, errors)
        azimuthal = a.get("azimuthal")
        if self.settings.is_cake:
            if azimuthal is None or intensity.ndim != 2:
                raise ValueError("the engine returned no cake for this method")
            azimuthal = np.degrees(azimuthal)
        return Result(label=label, radial=a["radial"], intensity=intensity, errors=errors,
                      azimuthal=azimuthal, unit=self.settings.unit)

    # --- public -----------------------------------------------------------------------------

    def prepare(self, data) -> np.ndarray:
        """A frame as the engine takes it: float64, C-contiguous, in the layer's row order."""
        if isinstance(data, Frame):
            return data.data
        return to_frame(data, self.settings.row_order)

    def integrate(self, frame, label: Optional[str] = None) -> Result:
        """Integrate one frame: a :class:`~velquist_tools.frames.Frame`, or a 2-D array of
        any real dtype (top row first, put in the layer's row order like a file's frame)."""
        if isinstance(frame, Frame):
            label = label or frame.label
        data = self.prepare(frame)
        empty = self._use_mask(data)
        return self._result(self._call(data), label or "array", empty)

    def series(self, source, frames: Optional[slice] = None) -> Iterator[FrameResult]:
        """Integrate every frame of a source; yields one :class:`FrameResult` per frame, in order.

        ``source`` is anything :func:`~velquist_tools.frames.iter_frames` takes, or an
        iterable of :class:`~velquist_tools.frames.FrameRef`. Frames go through the
        module's streaming batch, so reading the next frames overlaps integrating the
        previous ones. A frame that cannot be read or integrated gives a failed
        :class:`FrameResult` and the series goes on.
        """
        items = read_refs(iter_refs(source, frames), self.settings.row_order)
        return self._series(items)

    def _series(self, items: Iterator) -> Iterator[FrameResult]:
        pending: list = []  # a frame that starts the next run
        while True:
            if not pending:
                for item in items:
                    if isinstance(item, FrameError):
                        yield FrameResult(item.label, error=item.error)
                        continue
                    pending.append(item)
                    break
                else:
                    return
            first = pending.pop()
            try:
                empty = self._use_mask(first.data)
            except (ValueError, RuntimeError) as e:
                yield FrameResult(first.label, error=str(e))
                continue
            yield from self._run(first, empty, items, pending)

    def _run(self, first: Frame, empty, items, pending) -> Iterator[FrameResult]:
        """One batch over consecutive frames of one shape and one mask.

        The feeder thread of the batch runs ``feed`` and announces each frame (or
        read failure) in ``slots`` before handing it over, so results and failures
        come out here in input order.
        """
        slots: "queue.Queue" = queue.Queue()
        shape, run_mask = first.data.shape, self._mask
        stopped = []  # set when the consumer stops early: the feeder stops reading too

        def feed():
            try:
                slots.put(("frame", first.label))
                yield first.data
                for item in items:
                    if stopped:
                        break
                    if isinstance(item, FrameError):
                        slots.put(("error", item.label, item.error))
                        continue
                    if item.data.shape != shape or not _same_mask(self._frame_mask_or_none(item.data),
                                                                  run_mask):
                        pending.append(item)
                        break
                    slots.put(("frame", item.label))
                    yield item.data
            except GeneratorExit:  # the batch let go of its input early
                slots.put(("end",))
                raise
            except BaseException as e:  # noqa: BLE001  (handed to the consuming thread)
                slots.put(("raise", e))
            slots.put(("end",))

        it = self._batch_iter(feed())
        try:
            yield from self._collect(it, slots, empty)
        finally:
            stopped.append(True)
            for _ in it:  # drain, so that the batch threads end before the next mask is set
                pass

    def _collect(self, it, slots, empty) -> Iterator[FrameResult]:
        failure = None
        while True:
            slot = slots.get()
            kind = slot[0]
            if kind == "end":
                break
            if kind == "raise":
                failure = slot[1]
            elif kind == "error":
                yield FrameResult(slot[1], error=slot[2])
            else:
                label = slot[1]
                br = next(it, None)
                if br is None:
                    yield FrameResult(label, error="the engine returned no result for this frame")
                elif br.error is not None:
                    yield FrameResult(label, error=br.error)
                else:
                    try:
                        yield FrameResult(label, self._result(br.result, label, empty))
                    except ValueError as e:
                        yield FrameResult(label, error=str(e))
        if failure is not None:
            raise failure

    def _frame_mask_or_none(self, data):
        try:
            return self.frame_mask(data)
        except ValueError:
            return None


def integrate(frame, poni, **kwargs) -> Result:
    """Integrate one frame (array of any real dtype, or a path) with the given settings.

    Keyword arguments are those of :class:`Settings`, plus ``mask``. For many
    frames use :class:`FrameIntegrator` (it builds the lookup tables once).

    >>> r = integrate("frame.cbf", "detector.poni", bins=2000)   # doctest: +SKIP
    >>> r.radial, r.intensity                                     # doctest: +SKIP
    """
    mask = kwargs.pop("mask", None)
    fi = FrameIntegrator(poni, mask=mask, **kwargs)
    if isinstance(frame, np.ndarray):
        return fi.integrate(frame)
    for fr in fi.series(frame):
        if not fr.ok:
            raise ValueError(fr.error)
        return fr.result
    raise ValueError("the source holds no frame")


def integrate_series(source, poni, *, mask=None, workers=None, threads=None,
                     frames: Optional[slice] = None, **kwargs) -> Iterator[FrameResult]:
    """Integrate every frame of a source: one :class:`FrameResult` per frame, in input order."""
    fi = FrameIntegrator(poni, mask=mask, workers=workers, threads=threads, **kwargs)
    return fi.series(source, frames)
