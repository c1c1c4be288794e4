# Type information for the velquist extension module, installed beside it.
# Every function, class and member of the module appears here with the
# module's own signature (tests/python/test_stubs.py checks both directions).
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

_FloatImage = npt.NDArray[np.float64]
# A frame: the path of a TIFF file, or a 2-D C-contiguous float64 array.
_Image = Union[str, _FloatImage]
# A mask: the path of a TIFF file, or a 2-D uint8 or bool array (non-zero = excluded).
_Mask = Union[str, npt.NDArray[np.uint8], npt.NDArray[np.bool_]]
# The nine PONI parameters: metres, radians.
_PoniDict = dict[str, float]
# Pixel coordinates (d1 = row, d2 = column).
_Point = tuple[float, float]

def pool_num_threads() -> int: ...
def set_pool_threads(threads: int) -> None: ...
def refine(
    start: Integrator | Mapping[str, float],
    points: CalibrationPoints,
    calibrant: Calibrant,
    fix: Sequence[str] | None = None,
    loss: str | Mapping[str, Any] | None = None,
    auto_assign: bool = False,
    assign_tol: float = 0.05,
    max_iter: int = 100,
    tol: float = 1e-9,
) -> CalibrationResult: ...
def find_peaks_massif(
    image: _FloatImage,
    seed: tuple[int, int],
    valley_size: float | None = None,
    max_peaks: int = 200,
    dedup_dist: float = 1.0,
) -> list[_Point]: ...
def ransac_ellipses(
    points: Sequence[_Point],
    inlier_threshold: float = 1.5,
    min_inliers: int = 10,
    max_iterations: int = 2000,
    max_ellipses: int = 12,
    max_axis_ratio: float | None = None,
    dedupe_center_dist: float = 5.0,
    dedupe_size_rel: float = 0.02,
    rng_seed: int = 13907096686470247510,
) -> RansacEllipseResult: ...
def identify_rings(
    ellipses: Sequence[EllipseFit],
    calibrant: Calibrant,
    wavelength: float,
    ratio_tolerance: float = 0.02,
    max_anchor_ring: int = 8,
    min_matches: int = 3,
) -> RingIdResult: ...
def find_peaks_image(
    image: _FloatImage,
    valley_size: float | None = None,
    threshold_factor: float = 3.0,
    max_peaks: int = 5000,
) -> list[_Point]: ...
def auto_calibrate(
    peaks: Sequence[_Point],
    calibrant: Calibrant,
    wavelength: float,
    pixel1: float,
    pixel2: float,
    method: str = "radial",
    ransac_inlier_threshold: float = 1.5,
    ransac_min_inliers: int = 10,
    ransac_max_iterations: int = 2000,
    ransac_max_ellipses: int = 12,
    ransac_max_axis_ratio: float = 1.2,
    ransac_dedupe_center_dist: float = 5.0,
    ransac_dedupe_size_rel: float = 0.02,
    ratio_tolerance: float = 0.03,
    min_matches: int = 3,
    center_consistency_px: float = 30.0,
    grid_distance_min: float = 0.05,
    grid_distance_max: float = 0.6,
    grid_distance_steps: int = 14,
    grid_rot_max_deg: float = 60.0,
    grid_rot_steps: int = 13,
    grid_poni_search_radius_px: float = 200.0,
    grid_poni_steps: int = 5,
    grid_tolerance_rad: float = 8.0e-3,
    grid_max_peaks: int = 400,
    grid_max_ring_index: int = 12,
    grid_top_k: int = 8,
    fix: Sequence[str] | None = None,
    huber_c: float = 2.0e-3,
    max_iter: int = 200,
    tol: float = 1e-9,
    rng_seed: int = 13907096686470247510,
) -> AutoCalibrateResult: ...
def estimate_ring_center(
    peaks: Sequence[_Point],
    max_trials: int = 500,
    radial_bin_width: float = 4.0,
    top_k_bins: int = 10,
    max_radius_px: float = 5000.0,
    rng_seed: int = 13739370787864702989,
) -> _Point | None: ...

class Integrator:
    def __init__(
        self,
        poni_path: str,
        method: str | None = None,
        polarization_factor: float | None = None,
        n_ss: int | None = None,
        unit: str | None = None,
        radial_range: tuple[float, float] | None = None,
    ) -> None: ...
    @staticmethod
    def from_poni_dict(
        poni_dict: Mapping[str, float],
        method: str | None = None,
        polarization_factor: float | None = None,
        n_ss: int | None = None,
        unit: str | None = None,
        radial_range: tuple[float, float] | None = None,
    ) -> Integrator: ...
    def set_method(self, method: str, n_ss: int | None = None) -> None: ...
    def set_polarization_factor(self, polarization_factor: float | None) -> None: ...
    def set_unit(self, unit: str) -> None: ...
    def get_unit(self) -> str: ...
    def set_mask(self, mask: _Mask | None) -> None: ...
    def clear_mask(self) -> None: ...
    def integrate1d(
        self, image: _Image, n_points: int, errors: bool = False, *, azimuthal_std: bool = False
    ) -> IntegrationResult: ...
    def integrate2d(
        self,
        image: _Image,
        n_radial: int,
        n_azimuthal: int,
        errors: bool = False,
        azimuthal_range: tuple[float, float] | None = None,
    ) -> IntegrationResult: ...
    def batch1d(
        self,
        images: Sequence[str] | Sequence[_FloatImage],
        n_points: int,
        errors: bool = False,
        num_workers: int | None = None,
        num_threads: int | None = None,
        *,
        azimuthal_std: bool = False,
    ) -> list[BatchResult]: ...
    def batch2d(
        self,
        tiff_paths: Sequence[str] | Sequence[_FloatImage],
        n_radial: int,
        n_azimuthal: int,
        errors: bool = False,
        azimuthal_range: tuple[float, float] | None = None,
        num_workers: int | None = None,
        num_threads: int | None = None,
    ) -> list[BatchResult]: ...
    def batch1d_iter(
        self,
        images: Iterable[_Image],
        n_points: int,
        errors: bool = False,
        num_workers: int | None = None,
        num_threads: int | None = None,
        *,
        azimuthal_std: bool = False,
    ) -> BatchIterator: ...
    def batch2d_iter(
        self,
        images: Iterable[_Image],
        n_radial: int,
        n_azimuthal: int,
        errors: bool = False,
        azimuthal_range: tuple[float, float] | None = None,
        num_workers: int | None = None,
        num_threads: int | None = None,
    ) -> BatchIterator: ...

class MultiIntegrator:
    def __init__(self, integrators: Sequence[Integrator]) -> None: ...
    def integrate1d(
        self, images: Sequence[_Image], n_points: int, errors: bool = False
    ) -> IntegrationResult: ...
    def batch1d(
        self, images: Sequence[Sequence[_Image]], n_points: int, errors: bool = False
    ) -> list[IntegrationResult]: ...

class IntegrationResult:
    @property
    def radial(self) -> list[float] | None: ...
    @property
    def azimuthal(self) -> list[float] | None: ...
    @property
    def intensity(self) -> list[float]: ...
    @property
    def errors(self) -> list[float] | None: ...
    @property
    def azimuthal_std(self) -> list[float] | None: ...
    @property
    def n_radial(self) -> int | None: ...
    @property
    def n_azimuthal(self) -> int | None: ...
    def arrays(self) -> dict[str, _FloatImage]: ...

class BatchResult:
    @property
    def filename(self) -> str: ...
    @property
    def result(self) -> IntegrationResult | None: ...
    @property
    def error(self) -> str | None: ...
    def is_ok(self) -> bool: ...
    def is_err(self) -> bool: ...

class BatchIterator:
    def __iter__(self) -> Iterator[BatchResult]: ...
    def __next__(self) -> BatchResult: ...
    @property
    def total(self) -> int: ...
    @property
    def completed(self) -> int: ...
    @property
    def progress(self) -> float | None: ...

class Calibrant:
    @staticmethod
    def from_file(path: str) -> Calibrant: ...
    @staticmethod
    def from_d_spacings(name: str, d_spacings: Sequence[float]) -> Calibrant: ...
    @property
    def name(self) -> str: ...
    @property
    def d_spacings(self) -> list[float]: ...
    def n_rings(self) -> int: ...
    def two_theta_rad(self, wavelength_m: float) -> list[float | None]: ...

class CalibrationPoints:
    def __init__(self) -> None: ...
    def add(self, d1: float, d2: float, ring: int | None = None) -> None: ...
    def extend(
        self, d1: Sequence[float], d2: Sequence[float], ring: Sequence[int | None]
    ) -> None: ...
    def clear(self) -> None: ...

class CalibrationResult:
    @property
    def n_iter(self) -> int: ...
    @property
    def chi2(self) -> float: ...
    @property
    def rms_rad(self) -> float: ...
    @property
    def assignments(self) -> list[int | None]: ...
    @property
    def inliers(self) -> list[bool]: ...
    @property
    def poni(self) -> _PoniDict: ...

class EllipseFit:
    @property
    def center(self) -> _Point: ...
    @property
    def semi_major(self) -> float: ...
    @property
    def semi_minor(self) -> float: ...
    @property
    def theta(self) -> float: ...
    @property
    def conic(self) -> list[float]: ...
    def distance(self, point: _Point) -> float: ...

class RansacEllipseResult:
    @property
    def ellipses(self) -> list[EllipseFit]: ...
    @property
    def assignments(self) -> list[int | None]: ...
    def inlier_mask(self) -> list[bool]: ...
    def n_ellipses(self) -> int: ...

class RingIdResult:
    @property
    def ring_index(self) -> list[int | None]: ...
    @property
    def anchor_ring(self) -> int | None: ...
    @property
    def n_matched(self) -> int: ...
    @property
    def confident(self) -> bool: ...

class AutoCalibrateResult:
    @property
    def n_iter(self) -> int: ...
    @property
    def chi2(self) -> float: ...
    @property
    def rms_rad(self) -> float: ...
    @property
    def poni(self) -> _PoniDict: ...
    @property
    def n_detected_ellipses(self) -> int: ...
    @property
    def n_identified_ellipses(self) -> int: ...
    @property
    def bootstrap_distance(self) -> float: ...
    @property
    def bootstrap_ring_center_d1(self) -> float: ...
    @property
    def bootstrap_ring_center_d2(self) -> float: ...
    @property
    def share_explained(self) -> float: ...
    @property
    def share_beyond_chance(self) -> float: ...
    @property
    def n_peaks_explained(self) -> int: ...
    @property
    def uncertainties(self) -> dict[str, float]: ...
    @property
    def strongest_correlation(self) -> tuple[str, str, float] | None: ...
    @property
    def route(self) -> str: ...
