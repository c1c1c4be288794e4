"""MultiIntegrator: constructor rules, the ratio-of-sums merge, frame sets."""
import threading

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR

RANGE = (0.0, 0.06)  # radians of 2θ; covers the whole small detector
N = 60
METHODS = ["counting", "pixel_split", "supersampled"]
# Detector halves compute their pixel corners from a shifted PONI, which moves
# corner positions by a few ulps; pixel-splitting areas inherit that.
REL_TOL = 1e-12


def make(params=SMALL_DETECTOR, **kwargs):
    kwargs.setdefault("radial_range", RANGE)
    return velquist.Integrator.from_poni_dict(dict(params), **kwargs)


def image(shape=(40, 30), seed=0):
    return np.random.default_rng(seed).random(shape) * 100 + 10


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: [], "MultiIntegrator requires at least one integrator"),
        (lambda: [make(method="histogram", radial_range=None)],
         "All integrators must have a radial_range set for MultiIntegrator"),
        (lambda: [make(), make(method="histogram")], "MultiIntegrator does not support Histogram method (integrator 1)"),
        (lambda: [make(), make(unit="2th_deg")], "All integrators must have the same radial_unit (integrator 1 differs)"),
        (lambda: [make(), make(radial_range=None)], "All integrators must have a radial_range set (integrator 1 missing)"),
        (lambda: [make(), make(radial_range=(0.0, 0.06 + 1e-15))],
         "All integrators must have the same radial_range (integrator 1 differs)"),
    ],
    ids=["empty", "first-without-range", "histogram", "unit", "range-missing", "range-differs"],
)
def test_constructor_messages(build, message):
    with pytest.raises(ValueError) as info:
        velquist.MultiIntegrator(build())
    assert str(info.value) == message


def test_constructor_accepts_ranges_within_one_epsilon_and_refuses_non_integrators():
    velquist.MultiIntegrator([make(), make(radial_range=(1e-17, 0.06 + 1e-17)), make(radial_range=(0.0, float("nan")))])
    for bad in (make(), "abc", [make(), 3]):
        with pytest.raises(TypeError, match="argument 'integrators'"):
            velquist.MultiIntegrator(bad)


def test_integrators_of_another_thread_are_refused():
    made = []
    t = threading.Thread(target=lambda: made.append(make()))
    t.start()
    t.join()
    with pytest.raises(RuntimeError, match="PyIntegrator is unsendable, but sent to another thread"):
        velquist.MultiIntegrator(made)


@pytest.mark.parametrize("method", METHODS)
def test_a_single_detector_equals_its_own_integration(tmp_path, method):
    integ = make(method=method)
    img = image()
    path = str(tmp_path / "det.tif")
    tifffile.imwrite(path, img)
    multi = velquist.MultiIntegrator([integ])
    for merged, own in [(multi.integrate1d([img], N, errors=True), integ.integrate1d(img, N, errors=True)),
                        (multi.integrate1d([path], N), integ.integrate1d(path, N))]:
        assert merged.radial == own.radial
        assert merged.intensity == own.intensity  # the same ratio, bit for bit
        assert merged.errors == own.errors
        assert (merged.n_radial, merged.azimuthal, merged.azimuthal_std) == (None, None, None)


@pytest.mark.parametrize("form", ["arrays", "mixed"])
@pytest.mark.parametrize("method", METHODS)
def test_two_halves_of_a_frame_merge_into_the_whole(tmp_path, method, form):
    """Each half is its own detector (PONI shifted by the half's offset); the
    merge must weigh every pixel as the whole-frame integration does, although
    the halves reach each radial bin with very different pixel counts."""
    rows = 40
    img = image((2 * rows, 30))
    top, bottom = img[:rows].copy(), img[rows:].copy()
    lower = dict(SMALL_DETECTOR, poni1=SMALL_DETECTOR["poni1"] - rows * SMALL_DETECTOR["pixel1"])
    whole = make(method=method).integrate1d(img, N, errors=True)
    first = top
    if form == "mixed":  # frames are stored bottom-up: flip to read back `top`
        first = str(tmp_path / "top.tif")
        tifffile.imwrite(first, np.flipud(top))
    multi = velquist.MultiIntegrator([make(method=method), make(lower, method=method)])
    merged = multi.integrate1d([first, bottom], N, errors=True)
    np.testing.assert_allclose(merged.intensity, whole.intensity, rtol=REL_TOL, atol=0)
    np.testing.assert_allclose(merged.errors, whole.errors, rtol=REL_TOL, atol=0)
    assert merged.radial == whole.radial


def test_a_bin_no_detector_reaches_is_zero():
    merged = velquist.MultiIntegrator([make(radial_range=(0.0, 1.0))]).integrate1d([image()], N, errors=True)
    assert merged.intensity[-1] == 0.0 and merged.errors[-1] == 0.0


def test_the_same_integrator_twice_is_two_detectors():
    integ = make()
    img = image()
    one = integ.integrate1d(img, N, errors=True)
    two = velquist.MultiIntegrator([integ, integ]).integrate1d([img, img], N, errors=True)
    assert two.intensity == one.intensity
    np.testing.assert_allclose(two.errors, np.array(one.errors) / np.sqrt(2), rtol=1e-15)


def test_image_count_and_load_messages(tmp_path):
    multi = velquist.MultiIntegrator([make(), make()])
    img = image()
    missing = str(tmp_path / "missing.tif")
    cases = [
        (lambda: multi.integrate1d([img, img, img], N), "Expected 2 images (one per detector), got 3"),
        (lambda: multi.integrate1d([img, missing], N),
         "Failed to load TIFF for detector 1: No such file or directory (os error 2)"),
        (lambda: multi.integrate1d([np.asfortranarray(img), img], N),
         "Array must be C-contiguous (row-major) and float64"),
        (lambda: multi.batch1d([[img, img], [img]], N), "Frame set 1 has 1 images, expected 2 (one per detector)"),
        (lambda: multi.batch1d([[img, img], [missing, img]], N),
         "Failed to load TIFF for detector 0 frame 1: No such file or directory (os error 2)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="argument 'images'"):
        multi.integrate1d([img, 3], N)


def test_a_mask_of_another_shape_fails_the_merge():
    masked = make()
    masked.set_mask(np.zeros((10, 10), dtype=bool))
    with pytest.raises(ValueError, match="^mask dim1 mismatch: mask = 10, data = 40$"):
        velquist.MultiIntegrator([make(), masked]).integrate1d([image(), image()], N)


def test_batch1d_merges_each_frame_set():
    a, b = make(), make(method="counting")
    multi = velquist.MultiIntegrator([a, b])
    sets = [[image(seed=1), image(seed=2)], [image(seed=3), image(seed=4)]]
    results = multi.batch1d(sets, N, errors=True)
    assert [r.intensity for r in results] == [multi.integrate1d(s, N, errors=True).intensity for s in sets]
    assert multi.batch1d([], N) == []


def test_source_integrators_are_in_use_while_the_multi_integrator_exists():
    integ = make()
    multi = velquist.MultiIntegrator([integ])
    with pytest.raises(ValueError, match="^Integrator is in use by a batch operation$"):
        integ.set_unit("2th_deg")
    del multi
    integ.set_unit("2th_deg")


def test_methods_from_another_thread_refuse():
    multi = velquist.MultiIntegrator([make()])
    errors = []

    def call():
        try:
            multi.integrate1d([image()], N)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=call)
    t.start()
    t.join()
    assert errors and "PyMultiIntegrator is unsendable, but sent to another thread" in errors[0]
