"""Scattering angles at detector positions, in NumPy, for drawing rings and
measuring ring positions (the integration itself is the engine's)."""
import math

import numpy as np


def _lab(poni: dict, f1, f2):
    """Laboratory coordinates (t1, t2, t3) of fractional pixel positions, and
    the derivatives of each by one pixel along rows and along columns."""
    d1 = np.asarray(f1, dtype=np.float64) * poni["pixel1"] - poni["poni1"]
    d2 = np.asarray(f2, dtype=np.float64) * poni["pixel2"] - poni["poni2"]
    s1, c1 = math.sin(poni["rot1"]), math.cos(poni["rot1"])
    s2, c2 = math.sin(poni["rot2"]), math.cos(poni["rot2"])
    s3, c3 = math.sin(poni["rot3"]), math.cos(poni["rot3"])
    dist = poni["distance"]
    along1 = (c2 * c3, c2 * s3, s2)
    along2 = (c3 * s1 * s2 - c1 * s3, c1 * c3 + s1 * s2 * s3, -c2 * s1)
    t1 = d1 * along1[0] + d2 * along2[0] - dist * (c1 * s2 * c3 + s1 * s3)
    t2 = d1 * along1[1] + d2 * along2[1] - dist * (c1 * s2 * s3 - c3 * s1)
    t3 = d1 * along1[2] + d2 * along2[2] + dist * c1 * c2
    return (t1, t2, t3), [a * poni["pixel1"] for a in along1], [a * poni["pixel2"] for a in along2]


def two_theta_chi(poni: dict, f1, f2):
    """2θ and χ (radians) at fractional pixel positions f1 (rows) and f2
    (columns), which broadcast against each other; pixel centres lie at i + 0.5.

    `poni` is the nine-key dictionary of `velquist`'s PONI form.
    """
    (t1, t2, t3), _, _ = _lab(poni, f1, f2)
    return np.arctan2(np.hypot(t1, t2), t3), np.arctan2(t1, t2)


def two_theta_slope(poni: dict, f1, f2):
    """2θ (radians) at fractional pixel positions and its change per pixel
    across the ring there (the length of its gradient in pixel steps)."""
    (t1, t2, t3), e1, e2 = _lab(poni, f1, f2)
    rho = np.maximum(np.hypot(t1, t2), 1e-300)
    r2 = rho * rho + t3 * t3
    # d(2θ) = (t3 dρ - ρ dt3) / (ρ² + t3²), dρ = (t1 dt1 + t2 dt2) / ρ.
    g1 = (t3 * (t1 * e1[0] + t2 * e1[1]) / rho - rho * e1[2]) / r2
    g2 = (t3 * (t1 * e2[0] + t2 * e2[1]) / rho - rho * e2[2]) / r2
    return np.arctan2(rho, t3), np.hypot(g1, g2)


def pixel_two_theta(poni: dict, shape) -> np.ndarray:
    """2θ (radians) of every pixel centre of a frame of `shape`, rows along the first axis."""
    tth, _ = two_theta_chi(poni, (np.arange(shape[0]) + 0.5)[:, None], (np.arange(shape[1]) + 0.5)[None, :])
    return tth
