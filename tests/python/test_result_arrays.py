"""IntegrationResult.arrays(): read-only NumPy views of the result with its axes."""
import gc
import math
import os
import sys

import numpy as np
import pytest

import velquist
from moduledata import SMALL_DETECTOR

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))
from end_to_end import pixel_two_theta, ring_two_theta, synthetic_calibrant_image  # noqa: E402

TABLE_METHODS = ["counting", "pixel_split", "supersampled"]


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def ramp(shape=(40, 30), seed=0):
    values = 100.0 + np.sin(0.01 * np.arange(shape[0] * shape[1])).reshape(shape) * 30.0
    return values + seed


def same_bits(array, values):
    """Equal to the last bit, NaNs included."""
    expected = np.asarray(values, dtype=np.float64)
    return array.shape == expected.shape and array.tobytes() == expected.tobytes()


# Each case: how to get the result, the keys arrays() must give, the intensity shape.
CASES = [
    ("1d", lambda: make().integrate1d(ramp(), 25), {"intensity", "radial"}, (25,)),
    ("1d-errors-spread", lambda: make(method="counting").integrate1d(ramp(), 25, errors=True, azimuthal_std=True),
     {"intensity", "errors", "azimuthal_std", "radial"}, (25,)),
    ("1d-histogram-empty-bins", lambda: make(method="histogram").integrate1d(ramp(), 2000),
     {"intensity", "radial"}, (2000,)),
    ("2d", lambda: make().integrate2d(ramp(), 20, 12), {"intensity", "radial", "azimuthal"}, (12, 20)),
    ("2d-errors-range", lambda: make(method="supersampled").integrate2d(ramp(), 20, 6, True, (-1.0, 2.0)),
     {"intensity", "errors", "radial", "azimuthal"}, (6, 20)),
    ("2d-one-azimuthal-bin", lambda: make(method="counting").integrate2d(ramp(), 20, 1),
     {"intensity", "radial", "azimuthal"}, (1, 20)),
    ("2d-histogram-profile", lambda: make(method="histogram").integrate2d(ramp(), 10, 36, True),
     {"intensity", "errors", "radial"}, (10,)),
    ("batch1d", lambda: make().batch1d([ramp(), ramp(seed=1)], 25, True)[1].result,
     {"intensity", "errors", "radial"}, (25,)),
    ("batch2d-iter", lambda: list(make().batch2d_iter([ramp()], 20, 12))[0].result,
     {"intensity", "radial", "azimuthal"}, (12, 20)),
    ("multi", lambda: velquist.MultiIntegrator([make(radial_range=(0.0, 0.06))] * 2).integrate1d(
        [ramp(), ramp(seed=1)], 30, True), {"intensity", "errors", "radial"}, (30,)),
]


@pytest.mark.parametrize("get, keys, shape", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_arrays_are_the_lists_as_read_only_float64_views(get, keys, shape):
    r = get()
    a = r.arrays()
    assert type(a) is dict and set(a) == keys
    for key, array in a.items():
        assert array.dtype == np.float64 and array.flags.c_contiguous, key
        assert not array.flags.writeable, key
        with pytest.raises(ValueError):
            array.flat[0] = 1.0
        with pytest.raises(ValueError):
            array.flags.writeable = True
    assert a["intensity"].shape == shape
    for key in ("intensity", "errors", "azimuthal_std"):
        if key in a:
            assert same_bits(a[key].ravel(), getattr(r, key)), key
    if r.n_azimuthal is None:
        assert same_bits(a["radial"], r.radial)
    else:
        # The list attributes of a cake stay as they were: no axes.
        assert (r.radial, r.azimuthal) == (None, None)
        assert a["radial"].shape == (r.n_radial,)
        if "azimuthal" in a:
            assert a["azimuthal"].shape == (r.n_azimuthal,)
    # No copies: a second call views the same memory, and a new dict.
    b = r.arrays()
    assert b is not a
    assert all(np.shares_memory(a[k], b[k]) for k in a)


def test_arrays_outlive_the_result_object():
    def keep_only_arrays():
        return make(method="counting").integrate2d(ramp(), 20, 12, errors=True).arrays()

    a = keep_only_arrays()
    expected = {k: v.copy() for k, v in a.items()}
    gc.collect()
    for seed in range(20):  # reuse freed memory, if any had been freed
        make().integrate2d(ramp(seed=seed), 20, 12, errors=True)
    for k in a:
        assert a[k].tobytes() == expected[k].tobytes(), k

    # Likewise through a batch item whose list and item are gone.
    intensity = make().batch1d([ramp()], 25)[0].result.arrays()["intensity"]
    gc.collect()
    assert same_bits(intensity, make().integrate1d(ramp(), 25).intensity)


@pytest.mark.parametrize("method", TABLE_METHODS + ["histogram"])
def test_cake_radial_axis_is_the_tables_axis(method):
    # Without a radial range, a method's 1-D axis and its cake's radial axis
    # are built from the same extent and bin count, so the centres agree to
    # the last bit.
    integ = make(method=method, unit="2th_deg")
    cake = integ.integrate2d(ramp(), 40, 8).arrays()
    assert same_bits(cake["radial"], integ.integrate1d(ramp(), 40).radial)


@pytest.mark.parametrize("method", TABLE_METHODS)
@pytest.mark.parametrize("lo, hi", [(0.0, math.pi), (-3.0, 1.0)], ids=["half", "tilted"])
def test_azimuthal_axis_of_a_range_divides_it_evenly(method, lo, hi):
    a = make(method=method).integrate2d(ramp(), 10, 4, azimuthal_range=(lo, hi)).arrays()
    step = (hi - lo) / 4
    # The range becomes (first centre, width) and back: a few roundings of
    # values near π.
    np.testing.assert_allclose(a["azimuthal"], lo + step * (np.arange(4) + 0.5), rtol=0, atol=4e-15)


# The calibrant detector of the physics tests: 300 × 300 pixels, beam inside.
GEOMETRY = {
    "pixel1": 2.5e-4, "pixel2": 2.5e-4, "distance": 0.1, "poni1": 0.0361, "poni2": 0.0389,
    "rot1": 0.01, "rot2": -0.005, "rot3": 0.0, "wavelength": 0.5e-10,
}
SHAPE = (300, 300)


@pytest.fixture(scope="module")
def calibrant():
    return synthetic_calibrant_image(GEOMETRY, SHAPE, width_rad=4e-3)


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_calibrant_rings_peak_at_their_radial_centres(calibrant, method):
    a = velquist.Integrator.from_poni_dict(GEOMETRY, method=method).integrate2d(calibrant, 300, 24).arrays()
    radial, cake = a["radial"], a["intensity"]
    step = radial[1] - radial[0]
    rings = [t for t in ring_two_theta(GEOMETRY["wavelength"]) if radial[0] + 4 * step < t < radial[-1] - 4 * step]
    assert len(rings) >= 5
    checked = 0
    for ring in rings:
        near = np.flatnonzero(np.abs(radial - ring) <= 3 * step)
        for row in cake:
            if np.count_nonzero(row[near]) < near.size:
                continue  # the ring leaves the detector in this sector
            # The brightest bin of the ring is the one whose centre is nearest
            # it, or its neighbour: within one bin width.
            assert abs(radial[near[np.argmax(row[near])]] - ring) <= step, ring
            checked += 1
    assert checked > 24


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_a_lit_wedge_lands_on_its_azimuthal_centres(method):
    # Light χ in (0.5, 1.0) away from the beam centre: only rows whose
    # centre lies within one bin of the wedge receive light, on the default
    # axis and on a range.
    tth, chi = pixel_two_theta(GEOMETRY, SHAPE)
    image = np.where((chi > 0.5) & (chi < 1.0) & (tth > 0.1), 1.0, 0.0)
    integ = velquist.Integrator.from_poni_dict(GEOMETRY, method=method)
    for azimuthal_range in (None, (-math.pi / 2, math.pi / 2)):
        a = integ.integrate2d(image, 30, 36, azimuthal_range=azimuthal_range).arrays()
        centres = a["azimuthal"]
        step = centres[1] - centres[0]
        lit = centres[a["intensity"].any(axis=1)]
        assert lit.size >= 2
        assert lit.min() > 0.5 - step and lit.max() < 1.0 + step, (azimuthal_range, lit)


def test_arrays_docstring_and_signature():
    method = velquist.IntegrationResult.arrays
    assert method.__text_signature__ == "($self)"
    for word in ("intensity", "errors", "azimuthal_std", "radial", "azimuthal", "radians",
                 "(n_azimuthal, n_radial)", "read-only"):
        assert word in method.__doc__, word
