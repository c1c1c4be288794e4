"""Which row order a frame's rings fit, for a geometry and a calibrant.

A frame read in the wrong row order against its geometry is the geometry's
mirror image about the middle row: its rings smear out in the radial
profile. The figure for each order is the share of the profile's peak
intensity (above a running background) that lies at the calibrant's ring
angles: near 1 when the rings are sharp where they should be, near the chance
level (the width of the ring windows) when they are not. One histogram
integration per order keeps it cheap.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional, Sequence

import numpy as np

from .frames import ROW_ORDERS, check_row_order

# Radial bins per pixel of the frame's longer side: about a pixel per bin.
MAX_BINS = 4096
MIN_BINS = 64
# Half-width (bins) of the window around a ring angle that counts as the ring.
RING_HALF_WIDTH_BINS = 3
# Width (bins) and quantile of the running background under the rings.
BACKGROUND_BINS = 41
BACKGROUND_QUANTILE = 0.25
# One order fits when its share is at least FIT_SHARE and beats the other's by
# FIT_MARGIN; below that the frame does not tell them apart.
FIT_SHARE = 0.3
FIT_MARGIN = 0.15


def ring_share(frame: np.ndarray, poni: dict, ring_two_theta: Sequence[float],
               mask: Optional[np.ndarray] = None) -> float:
    """The share (0 to 1) of the radial profile's peak intensity at the ring angles (radians).

    ``frame`` is in the row order the geometry is tried with; ``mask`` (True = excluded) in
    the same order. Negative and non-finite pixels are left out.
    """
    from . import _core

    data = np.ascontiguousarray(frame, dtype=np.float64)
    excluded = ~np.isfinite(data) | (data < 0)
    if mask is not None:
        excluded |= np.asarray(mask, dtype=bool)
    data = np.where(excluded, 0.0, data)
    bins = int(min(MAX_BINS, max(MIN_BINS, max(data.shape))))
    integ = _core.Integrator(dict(poni), method="histogram", unit="2th_rad")
    integ.set_mask(excluded if excluded.any() else None)
    profile = integ.integrate1d(data, bins)
    reached = profile["count"] > 0  # bins no pixel reaches hold no ring intensity
    radial, intensity = profile["radial"][reached], profile["intensity"][reached]
    if intensity.size < 2 * RING_HALF_WIDTH_BINS + 1:
        return 0.0
    step = float(np.median(np.diff(radial)))
    half = min(BACKGROUND_BINS, intensity.size) // 2
    padded = np.pad(intensity, half, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * half + 1)
    background = np.quantile(windows, BACKGROUND_QUANTILE, axis=1)
    excess = np.clip(intensity - background, 0.0, None)
    total = float(excess.sum())
    if not total > 0:
        return 0.0
    rings = np.array([t for t in ring_two_theta if t is not None], dtype=np.float64)
    rings = rings[(rings > radial[0] - step) & (rings < radial[-1] + step)]
    if rings.size == 0:
        return 0.0
    near = np.abs(radial[:, None] - rings[None, :]).min(axis=1) <= RING_HALF_WIDTH_BINS * step
    return float(excess[near].sum()) / total


@dataclass(frozen=True)
class RowOrderFit:
    """How well a frame's rings fit a geometry in each row order.

    ``shares`` maps each order to :func:`ring_share`; ``used`` is the order the frame was
    read in; ``best`` the order the rings fit, or None when the frame does not tell.
    """

    shares: Dict[str, float]
    used: str

    @property
    def best(self) -> Optional[str]:
        ranked = sorted(self.shares, key=self.shares.get, reverse=True)
        first, second = ranked[0], ranked[1]
        if self.shares[first] >= FIT_SHARE and self.shares[first] - self.shares[second] >= FIT_MARGIN:
            return first
        return None

    @property
    def mismatch(self) -> bool:
        """True when the rings fit the order that was not used."""
        return self.best is not None and self.best != self.used

    def _figures(self) -> str:
        return ", ".join(f"{order} {100 * self.shares[order]:.0f} %" for order in ROW_ORDERS)

    def __str__(self) -> str:
        best = self.best
        figures = f"share of ring intensity at the calibrant's angles: {self._figures()}"
        if best is None:
            if max(self.shares.values()) < FIT_SHARE:
                return (f"the rings fit neither row order ({figures}): check the geometry, "
                        f"the wavelength and the calibrant")
            return f"the rings fit both row orders alike ({figures})"
        verdict = "as used" if best == self.used else f"not {self.used!r}, which was used"
        return f"the rings fit row order {best!r}, {verdict} ({figures})"


def row_order_fit(frame: np.ndarray, poni: dict, ring_two_theta: Sequence[float], row_order: str,
                  mask: Optional[np.ndarray] = None) -> RowOrderFit:
    """Compare the row orders for a frame read in ``row_order`` (its mask in the same order)."""
    check_row_order(row_order)
    other = next(o for o in ROW_ORDERS if o != row_order)
    flipped_mask = None if mask is None else np.asarray(mask)[::-1]
    shares = {row_order: ring_share(frame, poni, ring_two_theta, mask),
              other: ring_share(np.asarray(frame)[::-1], poni, ring_two_theta, flipped_mask)}
    return RowOrderFit(shares=shares, used=row_order)
