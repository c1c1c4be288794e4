"""PONI geometries as plain dictionaries.

The layer builds every integrator from the nine-key dictionary
(``velquist.Integrator.from_poni_dict``), so that a local run and a cluster
worker, which gets the dictionary instead of the file, use the very same
numbers; and files written by the layer record them. Files are read and
written by the engine's own PONI parser and writer.

A PONI file written by the layer also records the row order its geometry
refers to, in a comment line (``# row_order: flipped``) that other programs
skip; :func:`resolve_row_order` reads it back.
"""
from __future__ import annotations

import os
from typing import Mapping, Optional, Sequence, Tuple, Union

from . import _core
from .frames import check_row_order

class RowOrderWarning(UserWarning):
    """The row order given contradicts the one the PONI file records."""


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


def recorded_row_order(poni: Union[str, os.PathLike, Mapping]) -> Optional[str]:
    """The row order a PONI file records ("flipped" or "as-stored"), or None: a dictionary or a
    file from another program records none."""
    if isinstance(poni, Mapping):
        return None
    path = os.fspath(poni)
    try:
        return _core.read_row_order(path)
    except ValueError as e:
        raise ValueError(f"cannot read PONI file {path}: {e}") from None


def resolve_row_order(poni, row_order: Optional[str] = None) -> Tuple[str, Optional[str]]:
    """The row order to use with a geometry, and a one-line note when the user's choice
    contradicts the order the PONI file records (else None).

    ``row_order=None`` takes the file's record, or "flipped" when there is none; a given
    order wins over the record.
    """
    recorded = recorded_row_order(poni)
    if row_order is None:
        return recorded or "flipped", None
    check_row_order(row_order)
    if recorded is None or recorded == row_order:
        return row_order, None
    return row_order, (f"row order {row_order!r} is used, but {os.fspath(poni)} records its "
                       f"geometry for {recorded!r}")


def write_poni(path: Union[str, os.PathLike], poni: Mapping, row_order: str,
               comments: Sequence[str] = ()) -> None:
    """Write a PONI dictionary as a file that ``velquist.Integrator`` reads back exactly,
    recording the row order of the frames the geometry refers to (complete or not at all)."""
    check_row_order(row_order)
    _core.write_poni(os.fspath(path), {k: float(poni.get(k, 0.0)) for k in PONI_KEYS},
                     list(comments) + [_core.row_order_comment(row_order)])
