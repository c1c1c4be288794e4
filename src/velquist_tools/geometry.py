"""Scattering angles at detector positions, in NumPy, for drawing rings and
measuring ring positions (the integration itself is the engine's)."""
import math

import numpy as np


def two_theta_chi(poni: dict, f1, f2):
    """2θ and χ (radians) at fractional pixel positions f1 (rows) and f2
    (columns), which broadcast against each other; pixel centres lie at i + 0.5.

    `poni` is the nine-key dictionary of `velquist`'s PONI form.
    """
    d1 = np.asarray(f1, dtype=np.float64) * poni["pixel1"] - poni["poni1"]
    d2 = np.asarray(f2, dtype=np.float64) * poni["pixel2"] - poni["poni2"]
    s1, c1 = math.sin(poni["rot1"]), math.cos(poni["rot1"])
    s2, c2 = math.sin(poni["rot2"]), math.cos(poni["rot2"])
    s3, c3 = math.sin(poni["rot3"]), math.cos(poni["rot3"])
    dist = poni["distance"]
    t1 = d1 * c2 * c3 + d2 * (c3 * s1 * s2 - c1 * s3) - dist * (c1 * s2 * c3 + s1 * s3)
    t2 = d1 * c2 * s3 + d2 * (c1 * c3 + s1 * s2 * s3) - dist * (c1 * s2 * s3 - c3 * s1)
    t3 = d1 * s2 - d2 * c2 * s1 + dist * c1 * c2
    return np.arctan2(np.hypot(t1, t2), t3), np.arctan2(t1, t2)


def pixel_two_theta(poni: dict, shape) -> np.ndarray:
    """2θ (radians) of every pixel centre of a frame of `shape`, rows along the first axis."""
    tth, _ = two_theta_chi(poni, (np.arange(shape[0]) + 0.5)[:, None], (np.arange(shape[1]) + 0.5)[None, :])
    return tth
