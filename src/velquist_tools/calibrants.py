"""Common calibrants, computed from their lattices.

Each cubic calibrant's d-spacings follow from its lattice constant and the
reflection conditions of its space group, d = a / sqrt(h² + k² + l²), one
entry per distinct d (reflections of equal h² + k² + l² share a ring).
Silver behenate is lamellar: d(00l) = d001 / l.

    >>> cal = get_calibrant("ceo2")
    >>> [round(d, 6) for d in cal.d_spacings[:2]]     # (111) and (200)
    [3.124418, 2.705826]

Lattice constants in Å: CeO2 5.411651 (Fm-3m), LaB6 4.156826 (Pm-3m),
Si 5.43118 (Fd-3m), silver behenate d001 58.380.
"""
import math
import os

import velquist

__all__ = ["CALIBRANTS", "calibrant_names", "cubic_d_spacings", "get_calibrant", "lamellar_d_spacings"]

# Smallest d-spacing listed by default, Å: at 0.3–1.5 Å wavelengths this
# reaches far beyond any ring a flat detector records with usable intensity.
DEFAULT_D_MIN = 0.5


def _fcc(h, k, l):
    # Face-centred: h, k, l all even or all odd.
    return len({h % 2, k % 2, l % 2}) == 1


def _primitive(h, k, l):
    return True


def _diamond(h, k, l):
    # Diamond: all odd, or all even with h + k + l a multiple of 4.
    if h % 2 and k % 2 and l % 2:
        return True
    return h % 2 == 0 and k % 2 == 0 and l % 2 == 0 and (h + k + l) % 4 == 0


def cubic_d_spacings(a, allowed, d_min=DEFAULT_D_MIN):
    """d-spacings (Å, descending, one per h² + k² + l²) of a cubic lattice of
    constant `a` (Å) whose reflections pass `allowed(h, k, l)`, down to d_min."""
    if not (a > 0 and d_min > 0):
        raise ValueError("lattice constant and d_min must be positive")
    s_max = int(math.floor((a / d_min) ** 2))
    n = int(math.isqrt(s_max))
    sums = set()
    for h in range(n + 1):
        for k in range(h + 1):
            for l in range(k + 1):
                s = h * h + k * k + l * l
                if 0 < s <= s_max and allowed(h, k, l):
                    sums.add(s)
    return [a / math.sqrt(s) for s in sorted(sums)]


def lamellar_d_spacings(d001, n_orders=30):
    """d(00l) = d001 / l for l = 1 … n_orders, Å, descending."""
    return [d001 / l for l in range(1, n_orders + 1)]


# name → (display name, d-spacings from d_min)
CALIBRANTS = {
    "ceo2": ("CeO2", lambda d_min: cubic_d_spacings(5.411651, _fcc, d_min)),
    "lab6": ("LaB6", lambda d_min: cubic_d_spacings(4.156826, _primitive, d_min)),
    "si": ("Si", lambda d_min: cubic_d_spacings(5.43118, _diamond, d_min)),
    "agbh": ("AgBh", lambda d_min: [d for d in lamellar_d_spacings(58.380, 60) if d >= d_min]),
}
_ALIASES = {"silver_behenate": "agbh", "silverbehenate": "agbh", "agbe": "agbh", "behenate": "agbh"}


def calibrant_names():
    """The names `get_calibrant` knows (lower case)."""
    return sorted(CALIBRANTS)


def get_calibrant(name_or_file, d_min=DEFAULT_D_MIN):
    """A `velquist.Calibrant` by name (CeO2, LaB6, Si, AgBh; any letter case) or
    from a d-spacing file (`.D`, read by `velquist.Calibrant.from_file`).

    A `velquist.Calibrant` is returned as it is. `d_min` (Å) cuts the computed
    lists; it does not apply to files.
    """
    if isinstance(name_or_file, velquist.Calibrant):
        return name_or_file
    text = os.fspath(name_or_file)
    key = text.strip().lower().replace(" ", "_").replace("-", "_")
    key = _ALIASES.get(key, key)
    if key in CALIBRANTS:
        display, make = CALIBRANTS[key]
        return velquist.Calibrant.from_d_spacings(display, make(d_min))
    if os.path.isfile(text):
        return velquist.Calibrant.from_file(text)
    raise ValueError(f"unknown calibrant {text!r}: not a file, and not one of "
                     + ", ".join(CALIBRANTS[k][0] for k in calibrant_names()))
