"""Quick-look pictures: a frame with the rings a geometry predicts, a pattern, a cake.

The frame is drawn in the layer's row order with its first array row at the
bottom for ``row_order="flipped"`` (so the picture looks like the stored
image), and the rings are the contours of the 2θ of every pixel centre for the
calibrant's ring angles: if they lie on the rings of the image, the geometry
and the row order fit.
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from . import _core


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def frame_png(path: str, frame: np.ndarray, *, row_order: str = "flipped",
              poni: Optional[dict] = None, ring_two_theta: Sequence[float] = (),
              title: str = "", rings_label: str = "") -> str:
    """A log-scale picture of a frame, with predicted rings (2θ in radians) drawn on it."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7, 6.5))
    positive = frame[np.isfinite(frame) & (frame > 0)]
    floor = float(np.percentile(positive, 1)) if positive.size else 1.0
    shown = np.log10(np.clip(np.where(np.isfinite(frame), frame, floor), floor, None))
    origin = "lower" if row_order == "flipped" else "upper"
    im = ax.imshow(shown, origin=origin, cmap="viridis", interpolation="nearest")
    fig.colorbar(im, ax=ax, label="log10(intensity)", shrink=0.8)
    rings = [t for t in ring_two_theta if t is not None]
    if poni is not None and rings:
        tth, _ = _core.pixel_positions(poni, frame.shape)
        inside = [t for t in sorted(rings) if tth.min() < t < tth.max()]
        if inside:
            ax.contour(tth, levels=inside, colors="red", linewidths=0.6, origin=origin)
        title = f"{title}\n{len(inside)} rings {rings_label}".strip()
    return _save(plt, fig, ax, path, "column", "row (array index)", title)


def _save(plt, fig, ax, path, xlabel, ylabel, title) -> str:
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def _radial_label(unit: str) -> str:
    try:
        info = _core.radial_unit(unit)
    except ValueError:  # a text pattern's header may name anything
        return f"radial ({unit})"
    return f"{info['symbol']} ({info['nexus_units']})"


def pattern_png(path: str, radial, intensity, errors=None, *, unit: str = "2th_deg",
                title: str = "") -> str:
    """A 1-D pattern against its radial axis (with an error band when given)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(radial, intensity, lw=0.8)
    if errors is not None:
        ax.fill_between(radial, intensity - errors, intensity + errors, alpha=0.3, lw=0)
    return _save(plt, fig, ax, path, _radial_label(unit), "intensity", title)


def cake_png(path: str, radial, azimuthal_deg, intensity, *, unit: str = "2th_deg",
             title: str = "") -> str:
    """A cake (n_azimuthal × n_radial) on its real axes, with a colour bar."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 5))
    im = ax.pcolormesh(radial, azimuthal_deg, np.ma.masked_invalid(intensity), shading="nearest")
    fig.colorbar(im, ax=ax, label="intensity")
    return _save(plt, fig, ax, path, _radial_label(unit), "χ (deg)", title)
