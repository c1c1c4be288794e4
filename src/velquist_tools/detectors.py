"""Pixel sizes of common detector families, for a detector given by name.

The table is the engine's, the one a PONI file's ``Detector:`` line is read
with, so a name means the same pixel size everywhere.
"""
from typing import Dict

from . import _core


def families() -> Dict[str, float]:
    """Pixel size in metres of every known family, by the beginning of its normalised names."""
    return dict(_core.detector_families())


def pixel_size_m(name: str) -> float:
    """The pixel size in metres of a detector family or model name ("Pilatus 1M",
    "eiger2_cdte_4m"): matched by its beginning, ignoring case, spaces,
    underscores and dashes.

    Raises ValueError naming the known families when the name is unknown.
    """
    size = _core.detector_pixel_size(str(name))
    if size is None:
        raise ValueError(f"unknown detector {name!r}; known: {', '.join(sorted(families()))}")
    return size
