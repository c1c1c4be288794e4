"""Integration of a synthetic calibrant image: rings land where the geometry puts them."""
import math
import os
import sys

import numpy as np
import pytest

import velquist

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))
from end_to_end import pixel_two_theta, ring_two_theta, synthetic_calibrant_image  # noqa: E402

# 300 × 300 pixels of 250 µm, 0.1 m away, slightly tilted; 0.5 Å X-rays.
GEOMETRY = {
    "pixel1": 2.5e-4, "pixel2": 2.5e-4, "distance": 0.1, "poni1": 0.0361, "poni2": 0.0389,
    "rot1": 0.01, "rot2": -0.005, "rot3": 0.0, "wavelength": 0.5e-10,
}
SHAPE = (300, 300)
N_BINS = 300


@pytest.fixture(scope="module")
def calibrant():
    # Rings ~1.6 pixels wide, so that whole-pixel methods still see a clean peak.
    return synthetic_calibrant_image(GEOMETRY, SHAPE, width_rad=4e-3)


def to_unit(tth, unit):
    wavelength = GEOMETRY["wavelength"]
    return {
        "2th_rad": tth,
        "2th_deg": math.degrees(tth),
        "q_A^-1": 4 * math.pi * math.sin(tth / 2) / (wavelength * 1e10),
        "q_nm^-1": 4 * math.pi * math.sin(tth / 2) / (wavelength * 1e9),
    }[unit]


def peak_near(x, y, target, window):
    x, y = np.asarray(x), np.asarray(y)
    sel = np.flatnonzero(np.abs(x - target) <= window)
    return x[sel[np.argmax(y[sel])]]


@pytest.mark.parametrize("unit", ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1"])
@pytest.mark.parametrize("method", ["histogram", "counting", "pixel_split", "supersampled"])
def test_1d_maxima_at_the_ring_positions(calibrant, method, unit):
    r = velquist.Integrator.from_poni_dict(GEOMETRY, method=method, unit=unit).integrate1d(calibrant, N_BINS)
    step = r.radial[1] - r.radial[0]
    rings = [to_unit(t, unit) for t in ring_two_theta(GEOMETRY["wavelength"])]
    rings = [x for x in rings if r.radial[0] + 4 * step < x < r.radial[-1] - 4 * step]
    assert len(rings) >= 5
    for x in rings:
        # Within one bin: the bin centre nearest a ring is at most half a bin away.
        assert abs(peak_near(r.radial, r.intensity, x, 4 * step) - x) <= step, x


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled"])
def test_2d_rings_stay_in_their_radial_bin(calibrant, method):
    integ = velquist.Integrator.from_poni_dict(GEOMETRY, method=method)
    n_rad, n_az = 300, 24  # rings 6 or more bins apart, each about 5 bins wide
    cake = np.asarray(integ.integrate2d(calibrant, n_rad, n_az).intensity).reshape(n_az, n_rad)
    # Without a radial range the 1-D axis of the same method is the cake's radial axis.
    axis = np.asarray(integ.integrate1d(calibrant, n_rad).radial)
    step = axis[1] - axis[0]
    for ring in ring_two_theta(GEOMETRY["wavelength"]):
        if not axis[0] + 4 * step < ring < axis[-1] - 4 * step:
            continue
        expected = int(np.argmin(np.abs(axis - ring)))
        window = slice(expected - 3, expected + 4)
        for a in range(n_az):
            row = cake[a, window]
            if np.count_nonzero(row) < row.size:
                continue  # the ring leaves the detector in this sector
            assert abs(int(np.argmax(row)) - 3) <= 1, (ring, a)


def test_2d_seam_pixels_stay_in_the_end_bins():
    # Light only the pixels next to the χ = ±π cut: with the default azimuthal
    # axis they must reach the first and last azimuthal bins and no other.
    _, chi = pixel_two_theta(GEOMETRY, SHAPE)
    image = np.where(np.abs(chi) > math.pi - 0.03, 1.0, 0.0)
    n_az = 36
    for method in ["counting", "pixel_split", "supersampled"]:
        integ = velquist.Integrator.from_poni_dict(GEOMETRY, method=method)
        cake = np.asarray(integ.integrate2d(image, 50, n_az).intensity).reshape(n_az, 50)
        assert cake[0].any() and cake[-1].any(), method
        assert not cake[1:-1].any(), method


def test_azimuthal_range_covers_exactly_min_to_max():
    # Light one quadrant, χ in (0, π/2): with the range (0, π) and two bins
    # only the first azimuthal bin sees it.
    # Pixels near the beam centre span a wide range of χ; leave them dark.
    tth, chi = pixel_two_theta(GEOMETRY, SHAPE)
    image = np.where((chi > 0.05) & (chi < math.pi / 2 - 0.05) & (tth > 0.1), 1.0, 0.0)
    for method in ["counting", "pixel_split", "supersampled"]:
        integ = velquist.Integrator.from_poni_dict(GEOMETRY, method=method)
        cake = np.asarray(integ.integrate2d(image, 20, 2, azimuthal_range=(0.0, math.pi)).intensity)
        cake = cake.reshape(2, 20)
        assert cake[0].any() and not cake[1].any(), method


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled"])
@pytest.mark.parametrize("lo, hi", [(0.0, math.pi / 2), (math.pi / 2, math.pi), (-math.pi, -math.pi / 2)],
                         ids=["first-quadrant", "up-to-plus-pi", "from-minus-pi"])
def test_azimuthal_range_sees_nothing_outside_it(method, lo, hi):
    # 1 inside the requested stretch of χ, 100 everywhere else: a cake of that
    # stretch must not average in the rest of the circle.
    tth, chi = pixel_two_theta(GEOMETRY, SHAPE)
    margin = 0.02  # pixels whose corners reach over the edge of the stretch (also across ±π)
    near = np.zeros(SHAPE, dtype=bool)
    for turn in (0.0, -2 * math.pi, 2 * math.pi):
        near |= (chi + turn > lo - margin) & (chi + turn < hi + margin)
    image = np.where(near, 1.0, 100.0)
    image[tth < 0.1] = 1.0  # pixels at the beam centre span every χ
    integ = velquist.Integrator.from_poni_dict(GEOMETRY, method=method)
    cake = np.asarray(integ.integrate2d(image, 20, 9, azimuthal_range=(lo, hi)).intensity)
    ones = np.asarray(integ.integrate2d(np.ones(SHAPE), 20, 9, azimuthal_range=(lo, hi)).intensity)
    assert np.count_nonzero(ones) > 100
    np.testing.assert_allclose(cake, ones, rtol=1e-12, err_msg=method)


def test_table_methods_agree_on_a_smooth_image():
    # I = c · (1 + r) with r = 2θ: every method's bin mean is 1 + (a weighted
    # mean of r over the bin), so two methods differ by less than the reach of
    # their bins, one bin width of slope-1 signal, plus the pixel size for the
    # methods that spread a pixel over its area.
    integ = velquist.Integrator.from_poni_dict(GEOMETRY, method="counting")
    tth, _ = pixel_two_theta(GEOMETRY, SHAPE)
    reference = integ.integrate1d(np.ones(SHAPE), 100)  # mean of 1/c per bin, to cancel c
    results = {}
    for method in ["counting", "pixel_split", "supersampled", "histogram"]:
        integ.set_method(method)
        results[method] = np.asarray(integ.integrate1d(1.0 + tth, 100).intensity)
    step = reference.radial[1] - reference.radial[0]
    pixel_angle = GEOMETRY["pixel1"] / GEOMETRY["distance"]
    inner = slice(5, 90)  # bins fully inside the detector
    base = results["counting"][inner]
    for method, values in results.items():
        assert np.all(np.abs(values[inner] - base) <= (step + pixel_angle) * np.abs(base)), method
