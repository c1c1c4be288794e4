"""Quick-look pictures: a frame with the rings a geometry predicts, a pattern, a cake.

The frame is drawn in the layer's row order with its first array row at the
bottom for ``row_order="flipped"`` (so the picture looks like the stored
image), and the rings are the contours of the 2θ of every pixel centre for the
calibrant's ring angles: if they lie on the rings of the image, the geometry
and the row order fit.

Colour scales
-------------
Images are scaled by robust percentiles (:func:`robust_scale`): from the
1st to the 99.5th percentile of the finite values that are not masked (for a
frame, pixels below zero are detector gaps and count as masked). One hot pixel
or one hot bin then saturates the top colour instead of pushing every other
value into the bottom one; the colour bar's arrows show that values lie
beyond its ends. A frame whose scale spans two decades or more is drawn on a
log scale, from the 1st percentile of its positive values when its low
percentile is zero or below. Cakes are drawn on a linear scale. Every colour bar and intensity
axis is labelled with its unit: counts for frames, the file's intensity unit
for cakes and patterns.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from . import _core
from ._extras import require
from .writers import replaced_when_complete

# Percentiles of the finite, unmasked values that bound a colour scale.
SCALE_PERCENTILES = (1.0, 99.5)
# A frame's scale that spans this ratio or more is drawn on a log scale.
LOG_SCALE_RATIO = 100.0
# Unit of a cake's or pattern's intensity when the file does not give one.
DEFAULT_INTENSITY_UNIT = "arb. units"


@dataclass(frozen=True)
class Scale:
    """The colour scale of an image: values from ``vmin`` to ``vmax``, log or linear."""

    vmin: float
    vmax: float
    log: bool = False


def robust_scale(values, mask=None, *, allow_log: bool = False,
                 percentiles=SCALE_PERCENTILES) -> Scale:
    """The colour scale of an image from the percentiles of its finite unmasked values.

    ``mask`` (True = excluded) has the image's shape. With ``allow_log`` the scale is
    logarithmic when it spans ``LOG_SCALE_RATIO`` or more; its low end is then the low
    percentile of the positive values if the low percentile is not positive.

    >>> robust_scale(np.r_[np.arange(1000.0), 1e9]).vmax < 1000      # one hot value
    True
    """
    values = np.asarray(values, dtype=np.float64)
    keep = np.isfinite(values)
    if mask is not None:
        keep &= ~np.asarray(mask, dtype=bool)
    shown = values[keep]
    if shown.size == 0:
        return Scale(0.0, 1.0)
    lo, hi = (float(v) for v in np.percentile(shown, percentiles))
    if allow_log and hi > 0:
        floor = lo
        if floor <= 0:
            positive = shown[shown > 0]
            floor = float(np.percentile(positive, percentiles[0])) if positive.size else hi
        if hi / floor >= LOG_SCALE_RATIO:
            return Scale(floor, hi, log=True)
    if not hi > lo:  # a flat image: a scale around its one value
        lo, hi = lo - 0.5, hi + 0.5
    return Scale(lo, hi)


def _norm(scale: Scale):
    from matplotlib.colors import LogNorm, Normalize

    return (LogNorm if scale.log else Normalize)(vmin=scale.vmin, vmax=scale.vmax, clip=False)


def _pyplot():
    matplotlib = require("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _save(plt, fig, path) -> str:
    try:
        with replaced_when_complete(path) as tmp:
            fig.savefig(tmp, dpi=110)
    finally:
        plt.close(fig)
    return path


def _colorbar(fig, im, ax, label):
    # The arrows say that values lie beyond the scale (a hot pixel, a gap).
    return fig.colorbar(im, ax=ax, label=label, extend="both", shrink=0.85)


def frame_figure(frame: np.ndarray, *, row_order: str = "flipped", mask=None,
                 poni: Optional[dict] = None, ring_two_theta: Sequence[float] = (),
                 title: str = "", rings_label: str = ""):
    """The figure of a frame on its robust scale (counts), with predicted rings (2θ in
    radians) drawn on it; ``mask`` (True = excluded) adds to the pixels below zero."""
    plt = _pyplot()
    hidden = frame < 0 if mask is None else (np.asarray(mask, bool) | (frame < 0))
    scale = robust_scale(frame, hidden, allow_log=True)
    fig, ax = plt.subplots(figsize=(7, 6.5))
    origin = "lower" if row_order == "flipped" else "upper"
    cmap = plt.get_cmap("viridis").with_extremes(bad="0.6")  # masked pixels in grey
    im = ax.imshow(np.ma.masked_array(frame, hidden | ~np.isfinite(frame)), origin=origin,
                   cmap=cmap, norm=_norm(scale), interpolation="nearest")
    _colorbar(fig, im, ax, "intensity (counts" + (", log scale)" if scale.log else ")"))
    rings = [t for t in ring_two_theta if t is not None]
    if poni is not None and rings:
        tth, _ = _core.pixel_positions(poni, frame.shape)
        inside = [t for t in sorted(rings) if tth.min() < t < tth.max()]
        if inside:
            ax.contour(tth, levels=inside, colors="red", linewidths=0.6, origin=origin)
        title = f"{title}\n{len(inside)} rings {rings_label}".strip()
    ax.set_xlabel("column")
    ax.set_ylabel("row (array index)")
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    return fig


def frame_png(path: str, frame: np.ndarray, **kwargs) -> str:
    """:func:`frame_figure` written as a PNG file."""
    fig = frame_figure(frame, **kwargs)
    return _save(_pyplot(), fig, path)


def _radial_label(unit: str) -> str:
    try:
        info = _core.radial_unit(unit)
    except ValueError:  # a text pattern's header may name anything
        return f"radial ({unit})"
    return f"{info['symbol']} ({info['nexus_units']})"


def _intensity_label(units: Optional[str]) -> str:
    return f"intensity ({units or DEFAULT_INTENSITY_UNIT})"


def pattern_figure(radial, intensity, errors=None, *, unit: str = "2th_deg",
                   intensity_units: Optional[str] = None, title: str = ""):
    """The figure of a 1-D pattern against its radial axis (with an error band when given)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(radial, intensity, lw=0.8)
    if errors is not None:
        ax.fill_between(radial, intensity - errors, intensity + errors, alpha=0.3, lw=0)
    ax.set_xlabel(_radial_label(unit))
    ax.set_ylabel(_intensity_label(intensity_units))
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    return fig


def pattern_png(path: str, radial, intensity, errors=None, **kwargs) -> str:
    """:func:`pattern_figure` written as a PNG file."""
    return _save(_pyplot(), pattern_figure(radial, intensity, errors, **kwargs), path)


def cake_figure(radial, azimuthal_deg, intensity, *, unit: str = "2th_deg",
                intensity_units: Optional[str] = None, pattern=None, title: str = ""):
    """The figure of a cake (n_azimuthal × n_radial) on its real axes and robust scale,
    with the 1-D pattern under it on the same radial axis.

    ``pattern`` is the integrated pattern's intensity (n_radial); None draws the mean
    of the cake's bins over χ (empty bins left out).
    """
    plt = _pyplot()
    intensity = np.asarray(intensity, dtype=np.float64)
    if pattern is None:
        with np.errstate(invalid="ignore"), _quiet_empty_mean():
            pattern = np.nanmean(intensity, axis=0)
        pattern_label = "mean over χ"
    else:
        pattern_label = "integrated pattern"
    fig, (ax, ax1d) = plt.subplots(2, 1, figsize=(8, 7.5), sharex=True, layout="constrained",
                                   gridspec_kw={"height_ratios": [2.2, 1]})
    label = _intensity_label(intensity_units)
    im = ax.pcolormesh(radial, azimuthal_deg, np.ma.masked_invalid(intensity), shading="nearest",
                       norm=_norm(robust_scale(intensity)))
    _colorbar(fig, im, [ax, ax1d], label)
    ax.set_ylabel("χ (deg)")
    ax.set_title(title, fontsize=9)
    ax1d.plot(radial, pattern, lw=0.8, label=pattern_label)
    ax1d.set_xlabel(_radial_label(unit))
    ax1d.set_ylabel(label)
    ax1d.legend(loc="upper right", fontsize=8, frameon=False)
    ax.tick_params(labelbottom=False)
    return fig


class _quiet_empty_mean:
    """A χ column of empty bins gives NaN, without NumPy's warning about it."""

    def __enter__(self):
        import warnings

        self._catch = warnings.catch_warnings()
        self._catch.__enter__()
        warnings.simplefilter("ignore", RuntimeWarning)

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)


def cake_png(path: str, radial, azimuthal_deg, intensity, **kwargs) -> str:
    """:func:`cake_figure` written as a PNG file."""
    return _save(_pyplot(), cake_figure(radial, azimuthal_deg, intensity, **kwargs), path)
