"""Common calibrants, generated from their lattices by the engine.

Each built-in calibrant's rings come from its unit cell and the reflection
conditions of its space group (`velquist_tools._core.standard_rings`): every
allowed (hkl) down to a smallest d-spacing, reflections of equal d merged
into one ring, largest d first. Silver behenate lists its 00l layer orders.

    >>> cal = get_calibrant("ceo2")
    >>> [round(d, 6) for d in cal.d_spacings[:2]]     # (111) and (200)
    [3.124418, 2.705826]

How far a list reaches: `d_min` (Å) when given; else, with a wavelength,
every ring up to `two_theta_max_rad` (default 90°, the most a flat detector
facing the beam shows) plus a margin; else down to DEFAULT_D_MIN. A
calibrant file (`.D`) is read as it is.
"""
import math
import os

import velquist

from . import _core

__all__ = ["DEFAULT_D_MIN", "TWO_THETA_MARGIN_RAD", "calibrant_names", "get_calibrant", "standard_info"]

# Smallest d-spacing listed when neither d_min nor a wavelength is given, Å:
# reaches 2θ = 90° up to 0.35 Å (35 keV) and 55° at 0.23 Å.
DEFAULT_D_MIN = 0.25
# Rings this far (2θ) beyond the largest angle asked for are listed too: a
# geometry not yet refined may put the frame's edge a little further out.
TWO_THETA_MARGIN_RAD = math.radians(1.0)


def calibrant_names():
    """The names `get_calibrant` knows (lower case)."""
    return sorted(s["name"].lower() for s in _core.calibrant_standards())


def standard_info(name):
    """The built-in calibrant's cell (Å, degrees), reflection rule and the
    source of its constants, or None for an unknown name."""
    return _core.find_standard(os.fspath(name))


def get_calibrant(name_or_file, d_min=None, *, wavelength_m=None, two_theta_max_rad=math.pi / 2,
                  margin_rad=TWO_THETA_MARGIN_RAD):
    """A `velquist.Calibrant` by name (CeO2, LaB6, Si, Al2O3, Cr2O3, ZnO,
    AgBh; any letter case, aliases such as "corundum" or "silver behenate")
    or from a d-spacing file (`.D`, read by `velquist.Calibrant.from_file`).

    A `velquist.Calibrant` is returned as it is. A named calibrant lists its
    rings down to `d_min` (Å); without it, with `wavelength_m` (metres), up
    to 2θ = `two_theta_max_rad` + `margin_rad`; without either, down to
    DEFAULT_D_MIN. Files are never cut.
    """
    if isinstance(name_or_file, velquist.Calibrant):
        return name_or_file
    text = os.fspath(name_or_file)
    info = _core.find_standard(text)
    if info is not None:
        if d_min is None:
            d_min = (DEFAULT_D_MIN if wavelength_m is None
                     else _core.d_min_for_two_theta(wavelength_m, two_theta_max_rad, margin_rad))
        rings = _core.standard_rings(text, d_min)
        return velquist.Calibrant.from_d_spacings(info["name"], rings["d"].tolist())
    if os.path.isfile(text):
        return velquist.Calibrant.from_file(text)
    raise ValueError(f"unknown calibrant {text!r}: not a file, and not one of "
                     + ", ".join(sorted(s["name"] for s in _core.calibrant_standards())))
