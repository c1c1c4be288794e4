"""integrate1d / integrate2d: the result contract, messages, masks, pool sizes."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TABLE_METHODS = METHODS[1:]


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def ramp(shape=(40, 30)):
    return 100.0 + np.sin(0.01 * np.arange(shape[0] * shape[1])).reshape(shape) * 30.0


# ---- the result contract ----


def test_1d_result_contract():
    r = make().integrate1d(ramp(), 25, errors=True, azimuthal_std=True)
    assert (r.n_radial, r.n_azimuthal, r.azimuthal) == (None, None, None)
    assert len(r.radial) == len(r.intensity) == len(r.errors) == len(r.azimuthal_std) == 25
    assert r.radial == sorted(r.radial)
    first, second = r.intensity, r.intensity
    assert first == second and first is not second
    first[0] = -1.0
    assert r.intensity[0] != -1.0  # a copy on every read
    assert all(type(v) is float for v in r.radial)


@pytest.mark.parametrize(
    "method, call, expected_repr, n_values",
    [
        ("pixel_split", lambda i, a: i.integrate1d(a, 1000, errors=True), "IntegrationResult(1D, 1000 points, with errors)", 1000),
        ("counting", lambda i, a: i.integrate2d(a, 100, 360), "IntegrationResult(2D, 36000 points)", 36000),
        ("histogram", lambda i, a: i.integrate2d(a, 10, 36, True), "IntegrationResult(2D, 10 points, with errors)", 10),
        ("supersampled", lambda i, a: i.integrate1d(a, 7, azimuthal_std=True), "IntegrationResult(1D, 7 points)", 7),
    ],
    ids=["1d_errors", "2d_table", "2d_histogram", "1d_spread"],
)
def test_repr_counts_the_values_held(method, call, expected_repr, n_values):
    r = call(make(method=method), ramp())
    assert repr(r) == expected_repr
    assert len(r.intensity) == n_values
    if r.n_azimuthal is not None:
        assert (r.radial, r.azimuthal, r.azimuthal_std) == (None, None, None)
        assert (r.errors is None) == ("errors" not in expected_repr)


def test_2d_errors_and_shape():
    r = make().integrate2d(ramp(), 12, 8, errors=True, azimuthal_range=(-math.pi, math.pi))
    assert (r.n_radial, r.n_azimuthal) == (12, 8)
    assert len(r.intensity) == len(r.errors) == 96


def test_result_class_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        velquist.IntegrationResult()
    assert velquist.IntegrationResult.__doc__.startswith("Result of an integration operation.")


@pytest.mark.parametrize(
    "method, signature",
    [
        ("integrate1d", "($self, image, n_points, errors=False, *, azimuthal_std=False)"),
        ("integrate2d", "($self, image, n_radial, n_azimuthal, errors=False, azimuthal_range=None)"),
    ],
)
def test_text_signatures(method, signature):
    assert getattr(velquist.Integrator, method).__text_signature__ == signature


# ---- messages ----


NON_FINITE_RANGES = {
    "both_infinite": (-math.inf, math.inf),
    "upper_infinite": (0.0, math.inf),
    "lower_nan": (math.nan, 1.0),
    "span_overflows": (-1e308, 1e308),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("bounds", list(NON_FINITE_RANGES.values()), ids=list(NON_FINITE_RANGES))
def test_non_finite_azimuthal_range_is_refused(method, bounds):
    # Infinite bins made all-zero cakes or put every pixel into bin 0.
    integ = make(method=method)
    with pytest.raises(ValueError, match="^azimuthal_range must be finite$"):
        integ.integrate2d(ramp(), 6, 4, azimuthal_range=bounds)
    assert len(integ.integrate2d(ramp(), 6, 4, azimuthal_range=(-1.0, 1.0)).intensity) > 0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda i: i.integrate1d("/no/such.tif", 0), ValueError, "n_points must be positive"),
        (lambda i: i.integrate1d("/no/such.tif", 5), ValueError, "Failed to load TIFF: "),
        (lambda i: i.integrate1d(np.zeros((0, 5)), 5), ValueError, "image must have at least one row and one column"),
        (lambda i: i.integrate1d(ramp().T, 5), ValueError, "Array must be C-contiguous (row-major) and float64"),
        (lambda i: i.integrate2d(ramp(), 0, 5), ValueError, "n_radial must be positive"),
        (lambda i: i.integrate2d(ramp(), 5, 0), ValueError, "n_azimuthal must be positive"),
        (lambda i: i.integrate2d(ramp(), 5, 4, azimuthal_range=(1.0, 0.5)), ValueError, "azimuthal_step must be positive"),
        (lambda i: i.integrate1d(ramp().astype(np.float32), 5), TypeError, "argument 'image'"),
        (lambda i: i.integrate1d(ramp(), -1), OverflowError, "argument 'n_points'"),
        (lambda i: i.integrate1d(ramp(), 5, 1), TypeError, "argument 'errors'"),
        (lambda i: i.integrate1d(ramp(), 5, False, True), TypeError, None),
        (lambda i: i.integrate2d(ramp(), 5, 4, False, [0.0, 1.0]), TypeError, "argument 'azimuthal_range'"),
    ],
    ids=["n_points_first", "bad_path", "empty", "transposed", "n_radial", "n_azimuthal",
         "reversed_range", "float32", "negative", "int_errors", "positional_std", "list_range"],
)
def test_refusals(call, exc, message):
    integ = make()
    with pytest.raises(exc) as info:
        call(integ)
    if message:
        assert str(info.value).startswith(message)
    assert len(integ.integrate1d(ramp(), 5).intensity) == 5  # still usable


def test_numpy_bool_flags_are_accepted():
    r = make().integrate1d(ramp(), 5, np.bool_(True), azimuthal_std=np.bool_(False))
    assert r.errors is not None and r.azimuthal_std is None


def test_mask_shape_mismatch_is_checked_at_integration():
    integ = make()
    integ.set_mask(np.zeros((30, 40), dtype=np.uint8))
    with pytest.raises(ValueError, match=r"^mask dim1 mismatch: mask = 30, data = 40$"):
        integ.integrate1d(ramp(), 5)
    integ.set_mask(None)
    assert len(integ.integrate1d(ramp(), 5).intensity) == 5


# ---- masks and TIFF row order ----


def test_tiff_frames_and_masks_are_bottom_up(tmp_path):
    image = ramp()
    frame_path = str(tmp_path / "frame.tif")
    mask_path = str(tmp_path / "mask.tif")
    tifffile.imwrite(frame_path, image)
    first_row = np.zeros(image.shape, dtype=np.uint8)
    first_row[0] = 1
    tifffile.imwrite(mask_path, first_row)
    last_row = first_row[::-1].astype(bool)
    flipped = np.ascontiguousarray(image[::-1])

    def run(img, mask):
        integ = make(method="counting")
        integ.set_mask(mask)
        return integ.integrate1d(img, 12, errors=True).intensity

    # A file's first row is stored last: the mask file masks the file's first
    # row of a frame file, but the last row of an array.
    assert run(frame_path, mask_path) == run(flipped, last_row)
    assert run(image, mask_path) == run(image, last_row)
    assert run(image, mask_path) != run(image, None)


def test_masked_pixels_do_not_count():
    image = ramp()
    image[5, 5] = 1e9
    mask = np.zeros(image.shape, dtype=bool)
    mask[5, 5] = True
    for method in METHODS:
        integ = make(method=method)
        integ.set_mask(mask)
        assert max(integ.integrate1d(image, 10).intensity) < 1e3, method


def test_histogram_ignores_the_radial_range_and_marks_empty_bins():
    plain = make(method="histogram").integrate1d(ramp(), 2000)
    ranged = make(method="histogram", radial_range=(0.01, 0.02)).integrate1d(ramp(), 2000)
    assert plain.radial == ranged.radial
    assert any(math.isnan(v) for v in plain.intensity)  # more bins than pixels in places
    integ = make(method="histogram")
    integ.set_mask(np.zeros((40, 30), dtype=np.uint8))
    assert not any(math.isnan(v) for v in integ.integrate1d(ramp(), 2000).intensity)


# ---- pool sizes ----

POOL_SCRIPT = r"""
import json, sys
import numpy as np
import velquist
velquist.set_pool_threads(int(sys.argv[1]))
from moduledata import SMALL_DETECTOR
image = 100.0 + np.sin(0.01 * np.arange(300 * 200)).reshape(300, 200) * 30.0
out = {}
for method in ["histogram", "counting", "pixel_split", "supersampled"]:
    integ = velquist.Integrator.from_poni_dict(SMALL_DETECTOR, method=method, polarization_factor=0.9)
    r = integ.integrate1d(image, 150, errors=True)
    s = integ.integrate1d(image, 150, errors=True, azimuthal_std=True)
    out[method] = [r.intensity, r.errors, s.azimuthal_std]
    if method != "pixel_split":  # 2-D pixel-splitting rows follow thread scheduling
        out[method].append(integ.integrate2d(image, 40, 12, True).intensity)
print(json.dumps(out))
"""


def test_results_do_not_depend_on_the_pool_size():
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))

    def run(threads):
        done = subprocess.run([sys.executable, "-c", POOL_SCRIPT, str(threads)], env=env,
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)

    assert run(1) == run(2)
