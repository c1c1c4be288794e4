"""Dark, flat, variance arrays and monitors: reading them and telling where they came from.

The engine applies them (``velquist_tools._core``); this module only reads
them, in the frames' row order, and records their provenance.

Definitions
-----------
With raw counts R, dark D, flat F, monitor m and the engine's correction c
(solid angle × polarization), a bin's intensity is

    Σ w·(R − D) / (Σ w·c·F · m)

over the (parts of) pixels that reach it, w being each one's share, and its
variance

    Σ w²·var / (Σ w·c·F · m)²

where var is, by error model:

- "poisson" (the default): max(R, 0), plus the variance of the dark mean when
  the dark is a stack of two or more frames;
- a given variance array (``Settings(variance=...)``): that array;
- "azimuthal": (R − D − c·F·m·I)², the squared deviation of each pixel from
  what the bin's mean I predicts for it, so the error is the standard error of
  the mean measured from the azimuthal spread of the bin (for n pixels of equal
  weight, the population standard deviation over √n).

A stack of darks is averaged; the variance of that mean is the sample
variance over the frames divided by their number (measured, not assumed
Poisson: a dark is mostly an offset and read noise). A single dark frame is
taken as exact. A flat stack is averaged too; the flat is taken as exact.
Pixels whose flat is zero, negative or not finite are left out, like masked
ones. The monitor is one positive, finite number per frame; a frame whose
monitor is not fails, with the reason.
"""
from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass
from typing import Optional, Sequence, Union

import numpy as np

from .frames import FrameError, iter_frames, iter_refs, printable

ERROR_MODELS = ("poisson", "azimuthal")


@dataclass(frozen=True)
class PixelInput:
    """A dark, flat or variance input, read: the values in the frames' row order, the
    variance of a stacked dark's mean (or None), and where it came from."""

    values: np.ndarray
    variance: Optional[np.ndarray]
    provenance: dict


def _sha256_file(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def array_digest(a: np.ndarray) -> str:
    """SHA-256 of an array's dtype, shape and values (C order), as it was given."""
    a = np.asarray(a)
    h = hashlib.sha256()
    h.update(repr((a.dtype.str, a.shape)).encode())
    h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def describe(value) -> Optional[dict]:
    """Where a dark, flat or variance input comes from: for a file source its files'
    names and SHA-256 digests, for an array its shape and digest (None for None)."""
    if value is None:
        return None
    if isinstance(value, np.ndarray):
        return {"source": "array", "shape": list(value.shape), "sha256": array_digest(value)}
    source = os.fspath(value)
    files = []
    for ref in iter_refs(source):
        if ref.path is not None and ref.path not in files:
            files.append(ref.path)
    return {"source": printable(source), "files": [printable(p) for p in files],
            "sha256": [_sha256_file(p) for p in files]}


def read_pixel_input(value, name: str, row_order: str, *, stack: bool = True) -> PixelInput:
    """Read a dark (``stack``: several frames are averaged), flat or variance input: a 2-D
    array, a 3-D stack of frames, or any source the frames can come from. Arrays are
    taken top row first, like frames, and put in ``row_order``."""
    from . import _core

    if isinstance(value, np.ndarray) and value.ndim not in (2, 3):
        raise ValueError(f"a {name} has 2 dimensions (3 for a stack), not {value.ndim}")
    acc = _core.DarkStack()
    try:
        for item in iter_frames(value if isinstance(value, np.ndarray) else os.fspath(value),
                                row_order):
            if isinstance(item, FrameError):
                raise ValueError(f"{name}: {item.error}")
            if acc.count and not stack:
                raise ValueError(f"a {name} is one frame, not a stack")
            acc.add(item.data)
    except ValueError as e:
        text = str(e)
        raise ValueError(text if text.startswith(f"{name}") or text.startswith(f"a {name}")
                         else f"{name}: {text}") from None
    if acc.count == 0:
        raise ValueError(f"{name}: the source holds no frame")
    provenance = describe(value)
    provenance["frames"] = acc.count
    return PixelInput(acc.mean(), acc.variance_of_mean() if stack else None, provenance)


Monitor = Union[None, float, np.ndarray]


def read_monitor(given) -> Monitor:
    """A monitor as given: None; a number (every frame); a sequence with one value per
    frame; or ``"file.h5::/path/to/dataset"`` (a text that is a number is that number).
    Values are checked frame by frame by the engine."""
    if given is None:
        return None
    if isinstance(given, (int, float, np.integer, np.floating)) and not isinstance(given, bool):
        return float(given)
    if isinstance(given, (str, os.PathLike)):
        text = os.fspath(given)
        try:
            return float(text)
        except ValueError:
            pass
        return _monitor_from_file(text)
    values = np.asarray(given, dtype=np.float64)
    if values.ndim != 1:
        raise ValueError(f"a monitor sequence has one value per frame, not shape {values.shape}")
    return values


def _monitor_from_file(text: str) -> Monitor:
    path, sep, dataset = text.rpartition("::")
    if not sep or not path or not dataset:
        raise ValueError(f"monitor {text!r}: give a number or FILE::/path/to/dataset")
    import h5py

    try:
        with h5py.File(path, "r") as f:
            obj = f[dataset]
            if not isinstance(obj, h5py.Dataset):
                raise ValueError(f"{dataset} is not a dataset")
            values = np.asarray(obj[()], dtype=np.float64)
    except (OSError, KeyError, ValueError, TypeError) as e:
        reason = str(e.args[0]) if e.args else type(e).__name__
        raise ValueError(f"cannot read the monitor {printable(text)}: {printable(reason)}") from None
    if values.ndim == 0:
        return float(values)
    if values.ndim != 1:
        raise ValueError(f"monitor {printable(text)}: one value per frame, not shape {values.shape}")
    return values


def monitor_of(monitor: Monitor, index: int) -> Optional[float]:
    """The monitor of frame ``index`` (from 0); raises IndexError past a sequence's end."""
    if monitor is None or isinstance(monitor, float):
        return monitor
    if index >= len(monitor):
        raise IndexError(f"no monitor value for frame {index + 1}: the monitor holds {len(monitor)}")
    return float(monitor[index])


def error_model_name(settings) -> Optional[str]:
    """The error model a run's errors come from: None without errors, "variance" for a
    given array, else "poisson" or "azimuthal"."""
    if not settings.errors:
        return None
    if settings.variance is not None:
        return "variance"
    return settings.error_model or "poisson"
