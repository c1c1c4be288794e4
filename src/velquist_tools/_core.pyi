"""The velquist engine for the workflow layer (velquist_tools); no stable interface."""
from typing import List, Mapping, Optional, Sequence, Tuple, TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

PoniDict = Mapping[str, float]  # the nine keys of velquist's PONI dictionary form

# ---- radial units ----

class RadialUnitInfo(TypedDict):
    name: str  # canonical name, e.g. "2th_deg"
    aliases: Tuple[str, ...]  # lower-cased names accepted, the canonical one first
    nexus_units: str  # "rad", "deg", "1/angstrom", "1/nm"
    axis_name: str  # "2theta" or "q"
    is_q: bool

def radial_units() -> List[RadialUnitInfo]: ...
def radial_unit(name: str) -> RadialUnitInfo: ...

# ---- detectors ----

def detector_families() -> List[Tuple[str, float]]: ...
def detector_pixel_size(name: str) -> Optional[float]: ...

# ---- PONI files ----

def read_poni(path: str) -> dict: ...
def format_poni(poni: PoniDict, comments: Sequence[str] = ...) -> str: ...
def write_poni(path: str, poni: PoniDict, comments: Sequence[str] = ...) -> None: ...

# ---- positions ----

def pixel_positions(poni: PoniDict, shape: Tuple[int, int]) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def positions_at(poni: PoniDict, f1: ArrayLike, f2: ArrayLike) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def two_theta_slope(poni: PoniDict, f1: ArrayLike, f2: ArrayLike) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def radial_from_2theta(tth: ArrayLike, unit: str, wavelength_m: float = ...) -> NDArray[np.float64]: ...
