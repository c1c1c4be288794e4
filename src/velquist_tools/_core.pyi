"""The velquist engine for the workflow layer (velquist_tools); no stable interface."""
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

PoniDict = Mapping[str, float]  # the nine keys of velquist's PONI dictionary form

# ---- radial units ----

class RadialUnitInfo(TypedDict):
    name: str  # canonical name, e.g. "2th_deg"
    aliases: Tuple[str, ...]  # lower-cased names accepted, the canonical one first
    nexus_units: str  # "rad", "deg", "1/angstrom", "1/nm", "angstrom", "mm"
    axis_name: str  # "2theta", "q", "d" or "r"
    symbol: str  # "2θ", "q", "d" or "r", for pictures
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
def read_row_order(path: str) -> Optional[str]: ...
def row_order_comment(order: str) -> str: ...

# ---- positions ----

def pixel_positions(poni: PoniDict, shape: Tuple[int, int]) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def positions_at(poni: PoniDict, f1: ArrayLike, f2: ArrayLike) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def two_theta_slope(poni: PoniDict, f1: ArrayLike, f2: ArrayLike) -> Tuple[NDArray[np.float64], NDArray[np.float64]]: ...
def radial_from_2theta(tth: ArrayLike, unit: str, wavelength_m: float = ..., distance_m: float = ...) -> NDArray[np.float64]: ...

# ---- integration ----

# The image types integrated as they are (any other real type is converted to float64 once).
native_dtypes: Tuple[str, ...]

def sector(low: float, high: float) -> Tuple[float, float]: ...
def reduction(reduce: str, clip_sigma: float = ..., clip_iterations: int = ...) -> str: ...

class IntegrationArrays(TypedDict):
    radial: NDArray[np.float64]  # bin centres, in the integrator's unit
    azimuthal: Optional[NDArray[np.float64]]  # cakes: bin centres in radians
    intensity: NDArray[np.float64]  # (n_points,) or (n_azimuthal, n_radial)
    errors: Optional[NDArray[np.float64]]
    count: NDArray[np.float64]  # Σ weight of the pixels a bin's mean is taken over; 0: empty
    kept: Optional[NDArray[np.float64]]  # median/sigma_clip: pixels (table entries) kept per bin

class TableRows(TypedDict):
    row_ptr: NDArray[np.uint64]  # bin b holds entries row_ptr[b] … row_ptr[b+1]
    pixel: NDArray[np.uint32]  # row-major pixel index of each entry
    weight: NDArray[np.float64]  # one per entry
    correction: NDArray[np.float64]  # per pixel

class Integrator:
    def __init__(self, poni: PoniDict, *, unit: str = ..., method: str = ..., n_ss: Optional[int] = ...,
                 polarization: Optional[float] = ..., radial_range: Optional[Tuple[float, float]] = ...,
                 threads: Optional[int] = ...) -> None: ...
    def set_mask(self, mask: Optional[ArrayLike]) -> None: ...
    def set_corrections(self, *, dark: Optional[ArrayLike] = ..., dark_variance: Optional[ArrayLike] = ...,
                        flat: Optional[ArrayLike] = ..., variance: Optional[ArrayLike] = ...) -> None: ...
    def integrate1d(self, image: ArrayLike, n_points: int, *, errors: bool = ...,
                    azimuthal_range: Optional[Tuple[float, float]] = ..., error_model: str = ...,
                    monitor: float = ..., reduce: str = ..., clip_sigma: float = ...,
                    clip_iterations: int = ...) -> IntegrationArrays: ...
    def integrate1d_many(self, images: Sequence[ArrayLike], n_points: int, *, errors: bool = ...,
                         azimuthal_range: Optional[Tuple[float, float]] = ..., error_model: str = ...,
                         monitors: Optional[Sequence[float]] = ..., reduce: str = ...,
                         clip_sigma: float = ..., clip_iterations: int = ...) -> List[IntegrationArrays]: ...
    def integrate2d(self, image: ArrayLike, n_radial: int, n_azimuthal: int, *, errors: bool = ...,
                    azimuthal_range: Optional[Tuple[float, float]] = ..., error_model: str = ...,
                    monitor: float = ..., reduce: str = ..., clip_sigma: float = ...,
                    clip_iterations: int = ...) -> IntegrationArrays: ...
    def integrate2d_many(self, images: Sequence[ArrayLike], n_radial: int, n_azimuthal: int, *,
                         errors: bool = ...,
                         azimuthal_range: Optional[Tuple[float, float]] = ..., error_model: str = ...,
                         monitors: Optional[Sequence[float]] = ..., reduce: str = ...,
                         clip_sigma: float = ..., clip_iterations: int = ...) -> List[IntegrationArrays]: ...
    def table_rows(self, shape: Tuple[int, int], n_radial: int, n_azimuthal: Optional[int] = ..., *,
                   azimuthal_range: Optional[Tuple[float, float]] = ...) -> TableRows: ...

# ---- dark stacks ----

class DarkStack:
    def __init__(self) -> None: ...
    def add(self, frame: ArrayLike) -> None: ...
    @property
    def count(self) -> int: ...
    def mean(self) -> NDArray[np.float64]: ...
    def variance_of_mean(self) -> Optional[NDArray[np.float64]]: ...

def check_monitor(monitor: float) -> None: ...
def decode_byte_offset(content: bytes, offset: int, rows: int, cols: int, dtype: np.dtype,
                       flip: bool = False) -> np.ndarray: ...

# ---- calibrants ----

class StandardInfo(TypedDict):
    name: str  # display name, e.g. "CeO2"
    a: float  # cell edges, Å
    b: float
    c: float
    alpha_deg: float
    beta_deg: float
    gamma_deg: float
    rule: str  # reflection rule, e.g. "face_centred"
    source: str

class Rings(TypedDict):
    d: NDArray[np.float64]  # Å, largest first
    multiplicity: NDArray[np.int64]
    hkl: NDArray[np.int64]  # (n, 3): one member of each ring

def calibrant_standards() -> List[StandardInfo]: ...
def find_standard(name: str) -> Optional[StandardInfo]: ...
def lattice_rings(a: float, b: float, c: float, alpha_deg: float = ..., beta_deg: float = ...,
                  gamma_deg: float = ..., rule: str = ..., *, d_min: float) -> Rings: ...
def standard_rings(name: str, d_min: float) -> Rings: ...
def radial_tolerance(px: ArrayLike, pixel_m: ArrayLike, distance_m: ArrayLike, two_theta_rad: ArrayLike) -> Any: ...
def d_min_for_two_theta(wavelength_m: float, two_theta_max_rad: float, margin_rad: float = ...) -> float: ...

PONI_TOLERANCE_PX: float
DISTANCE_TOLERANCE_REL: float
TOLERANCE_SIGMAS: float
EXPLAIN_PX: float
MIN_SHARE_EXPLAINED: float
MIN_SHARE_BEYOND_CHANCE: float
def find_peaks_poisson(image: ArrayLike, valley_size: Optional[float] = ..., n_sigma: float = ...,
                       max_peaks: int = ...) -> NDArray[np.float64]: ...
def explained(poni: PoniDict, peaks: ArrayLike, d_spacings: Sequence[float], noise: bool = ...) -> Dict[str, Any]: ...
def fit_uncertainty(poni: PoniDict, points: ArrayLike, rings: Sequence[int], d_spacings: Sequence[float],
                    fixed: Sequence[str]) -> Dict[str, Any]: ...
def grow_and_refine(start: PoniDict, peaks: ArrayLike, d_spacings: Sequence[float], fixed: Sequence[str],
                    stages_px: Sequence[float], huber_c: float, max_iter: int = ...) -> Optional[PoniDict]: ...
def auto_calibrate(peaks: ArrayLike, d_spacings: Sequence[float], wavelength: float, pixel1: float, pixel2: float,
                   method: str = ..., fixed: Sequence[str] = ..., refuse_beyond_tolerance: bool = ...) -> Dict[str, Any]: ...

# The one-call calibration after its first geometry (calibration_rings.cpp).
def hot_pixels(image: ArrayLike, masked: ArrayLike) -> NDArray[np.bool_]: ...
def largest_two_theta(poni: PoniDict, shape: Tuple[int, int]) -> float: ...
def measure_rings(image: ArrayLike, masked: ArrayLike, poni: PoniDict,
                  d_spacings: Sequence[float]) -> Dict[str, NDArray[Any]]: ...
def refine_on_rings(image: ArrayLike, masked: ArrayLike, start: PoniDict, d_spacings: Sequence[float],
                    wavelength_m: float, peaks: ArrayLike, fixed: Sequence[str], share_explained: float,
                    margin_rad: float) -> Dict[str, Any]: ...
def first_geometry(image: ArrayLike, peaks: ArrayLike, d_spacings: Sequence[float], wavelength: float,
                   pixel1: float, pixel2: float, method: str = ..., fixed: Sequence[str] = ...) -> Dict[str, Any]: ...
def arcs_of(image: ArrayLike, peaks: ArrayLike, link_px: Optional[float] = ...) -> List[List[int]]: ...
