"""PONI geometries as plain dictionaries.

The layer builds every integrator from the nine-key dictionary
(``velquist.Integrator.from_poni_dict``), so that a local run and a cluster
worker, which gets the dictionary instead of the file, use the very same
numbers; and files written by the layer record them. Files are read and
written by the engine's own PONI parser and writer.
"""
from __future__ import annotations

import os
from typing import Mapping, Union

from . import _core

PONI_KEYS = ("pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength")
UNITS = {"pixel1": "m", "pixel2": "m", "distance": "m", "poni1": "m", "poni2": "m",
         "rot1": "rad", "rot2": "rad", "rot3": "rad", "wavelength": "m"}


def read_poni(path: Union[str, os.PathLike]) -> dict:
    """The nine PONI parameters of a PONI file, read as ``velquist.Integrator`` reads it.

    A file that names its detector (``Detector: Pilatus1M``) and states no
    pixel size gets its family's. Only a regular file is read (not a device
    or a pipe), of at most 4 MiB; a line that is not UTF-8 refuses the file.
    """
    path = os.fspath(path)
    try:
        return _core.read_poni(path)
    except ValueError as e:
        raise ValueError(f"cannot read PONI file {path}: {e}") from None


def load_poni(poni: Union[str, os.PathLike, Mapping]) -> dict:
    """A PONI file path or a PONI dictionary as the nine-key dictionary of floats."""
    if isinstance(poni, Mapping):
        return {k: float(poni.get(k, 0.0)) for k in PONI_KEYS}
    return read_poni(poni)
