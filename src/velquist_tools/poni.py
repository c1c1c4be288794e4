"""PONI geometries as plain dictionaries.

The layer builds every integrator from the nine-key dictionary
(``velquist.Integrator.from_poni_dict``), so that a local run and a cluster
worker, which gets the dictionary instead of the file, use the very same
numbers; and files written by the layer record them.
"""
from __future__ import annotations

import os
import re
from typing import Mapping, Union

PONI_KEYS = ("pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength")
_FILE_KEYS = {"PixelSize1": "pixel1", "PixelSize2": "pixel2", "Distance": "distance",
              "Poni1": "poni1", "Poni2": "poni2", "Rot1": "rot1", "Rot2": "rot2", "Rot3": "rot3",
              "Wavelength": "wavelength"}
UNITS = {"pixel1": "m", "pixel2": "m", "distance": "m", "poni1": "m", "poni2": "m",
         "rot1": "rad", "rot2": "rad", "rot3": "rad", "wavelength": "m"}
# The number syntax the module's own PONI reader accepts (no digit separators, no hex).
_NUMBER = re.compile(r"^[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)$", re.IGNORECASE)


def _number(text: str, path: str) -> float:
    if not text:
        raise ValueError(f"{path}: cannot parse float from empty string")
    if not _NUMBER.match(text):
        raise ValueError(f"{path}: invalid float literal {text!r}")
    return float(text)


def read_poni(path: Union[str, os.PathLike]) -> dict:
    """The nine PONI parameters of a PONI file, read by the module's own rules.

    ``#`` in the first column starts a comment, unknown keys are ignored, a
    later line wins over an earlier one, missing parameters are 0.0, and the
    pixel sizes may come from a ``Detector_config`` line.
    """
    path = os.fspath(path)
    params = dict.fromkeys(PONI_KEYS, 0.0)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ValueError(f"cannot read PONI file {path}: {e.strerror or e}") from None
    for line in raw.split(b"\n"):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            break  # the module stops reading at the first line that is not UTF-8
        text = text.removesuffix("\r")
        if text.startswith("#"):
            continue
        key, _, value = text.partition(":")
        key, value = key.strip(), value.strip()
        if key in _FILE_KEYS:
            params[_FILE_KEYS[key]] = _number(value, path)
        elif key == "Detector_config":
            params["pixel1"] = params["pixel2"] = 0.0
            for entry in value[1:-1].split(","):
                parts = entry.split(":")
                if len(parts) == 2 and parts[0].strip() in ('"pixel1"', '"pixel2"'):
                    params[parts[0].strip()[1:-1]] = _number(parts[1].strip(), path)
    return params


def load_poni(poni: Union[str, os.PathLike, Mapping]) -> dict:
    """A PONI file path or a PONI dictionary as the nine-key dictionary of floats."""
    if isinstance(poni, Mapping):
        return {k: float(poni.get(k, 0.0)) for k in PONI_KEYS}
    return read_poni(poni)
