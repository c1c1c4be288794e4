"""How far a calibration can be trusted: the tolerance auto_calibrate keeps,
noise among the peaks, labellings anchored on any ring, noise-aware peak
picking and the uncertainty estimate with the rings' systematic offsets."""
import math

import numpy as np
import pytest

import velquist
from velquist_tools import _core

from test_calibration_refine import CUBIC_D, TRUTH, ring_points, two_theta

PIXEL = 1e-4


@pytest.fixture(scope="module")
def calibrant():
    return velquist.Calibrant.from_d_spacings("CeO2", CUBIC_D)


def noisy_peaks(g, per_ring, noise_px, seed=1, **kw):
    pts = np.array([(a, b) for a, b, _ in ring_points(g, per_ring, **kw)])
    return pts + np.random.default_rng(seed).normal(0.0, noise_px, pts.shape)


def as_tuples(pts):
    return [tuple(p) for p in np.asarray(pts).tolist()]


@pytest.mark.parametrize("method", ["radial", "ransac", "auto"])
@pytest.mark.parametrize("per_ring, noise_px, pinned", [(60, 0.1, True), (40, 1.0, False)],
                         ids=["pinned-down", "too-loose"])
def test_auto_calibrate_returns_only_geometries_within_its_tolerance(calibrant, method, per_ring, noise_px, pinned):
    """Right rings either way; with few, scattered peaks the PONI is not known
    to the tolerance, and the call raises naming the candidate instead of
    returning it."""
    peaks = as_tuples(noisy_peaks(TRUTH, per_ring, noise_px))
    if not pinned:
        with pytest.raises(ValueError, match=r"^could not confidently assign ellipses to calibrant rings: "
                                             r"the PONI is uncertain by .* px .*; best candidate: distance 0\.\d+ m"):
            velquist.auto_calibrate(peaks, calibrant, TRUTH["wavelength"], PIXEL, PIXEL, method=method)
        # The layer's route takes it (the rings are measured more precisely next) and says why.
        found = _core.auto_calibrate(np.array(peaks), CUBIC_D, TRUTH["wavelength"], PIXEL, PIXEL,
                                     method=method, refuse_beyond_tolerance=False)
        assert "PONI is uncertain" in found["uncertainty"]["beyond_tolerance"]
        assert abs(found["poni"]["poni1"] - TRUTH["poni1"]) < 2 * PIXEL
        return
    res = velquist.auto_calibrate(peaks, calibrant, TRUTH["wavelength"], PIXEL, PIXEL, method=method)
    sigma = res.uncertainties
    tol = _core.PONI_TOLERANCE_PX / _core.TOLERANCE_SIGMAS
    assert sigma["poni1"] / PIXEL <= tol and sigma["poni2"] / PIXEL <= tol
    assert abs(res.poni["poni1"] - TRUTH["poni1"]) < 3 * sigma["poni1"] + 1e-9


def test_noise_peaks_off_the_rings_are_allowed_for(calibrant):
    """Isolated peaks scattered over the frame lower the share explained, but
    the right geometry still explains every ring peak: counted as noise they
    do not turn it away."""
    g = dict(TRUTH, distance=0.05)
    rng = np.random.default_rng(5)
    # Ring peaks a few pixels apart along each ring, as a picker finds them.
    rings = noisy_peaks(g, 600, 0.1, max_tth=0.72)
    noise = rng.uniform(0, 2048, (int(0.12 * len(rings)), 2))
    peaks = np.concatenate([rings, noise])
    plain = _core.explained(g, peaks, CUBIC_D, noise=False)
    aware = _core.explained(g, peaks, CUBIC_D)
    assert plain["kappa"] < _core.MIN_SHARE_BEYOND_CHANCE <= aware["kappa"]
    assert aware["noise_share"] == pytest.approx(len(noise) / len(peaks), abs=0.02)
    # A wrong distance gets no such credit: its unexplained ring peaks are in chains.
    wrong = _core.explained(dict(g, distance=0.065), peaks, CUBIC_D)
    assert wrong["kappa"] < 0.5 and wrong["noise_share"] == pytest.approx(aware["noise_share"], abs=0.02)
    res = velquist.auto_calibrate(as_tuples(peaks), calibrant, g["wavelength"], PIXEL, PIXEL)
    assert res.poni["distance"] == pytest.approx(g["distance"], rel=1e-4)


def test_a_labelling_may_be_anchored_on_any_ring(calibrant):
    """Only the outer rings on the frame (the inner ones masked, or the PONI
    far off it): the smallest ellipse is ring 9, beyond the first few."""
    cal = velquist.Calibrant.from_d_spacings("many", [5.411 / math.sqrt(h) for h in
                                                      (3, 4, 8, 11, 12, 16, 19, 20, 24, 27, 32, 35, 36, 40)])
    g = dict(TRUTH, distance=0.06, poni1=0.2, poni2=0.2)
    rows = [r for r in ring_points(g, 60, max_tth=1.3, size=4096, d_spacings=cal.d_spacings) if r[2] >= 9]
    assert sorted({r[2] for r in rows}) == [9, 10, 11, 12, 13]
    res = velquist.auto_calibrate([(a, b) for a, b, _ in rows], cal, g["wavelength"], PIXEL, PIXEL, method="radial")
    assert res.poni["distance"] == pytest.approx(g["distance"], rel=1e-6)


def flat_counts(shape=(96, 128), level=100.0, seed=0):
    return np.random.default_rng(seed).poisson(level, shape).astype(np.float64)


@pytest.mark.parametrize("case", ["flat", "spot", "scaled", "masked"])
def test_noise_aware_peak_picking(case):
    image = flat_counts()
    if case == "flat":
        # Poisson noise alone: nothing stands 5 σ above it.
        assert len(_core.find_peaks_poisson(image)) <= 1
        return
    image[30, 40] += 400.0
    image[60, 90] += 400.0
    found = _core.find_peaks_poisson(image)
    near = lambda p, q: np.hypot(*(np.asarray(p) - q)) < 0.6
    if case == "spot":
        assert len(found) == 2 and near(found[0], (30, 40)) and near(found[1], (60, 90))
    elif case == "scaled":
        # Counts in other units: the gain is fitted, the peaks are the same.
        assert np.array_equal(_core.find_peaks_poisson(image * 7.5), found)
    else:
        # Masked (NaN) pixels are missing: never a peak, never a neighbour
        # that hides one, and no NaN position comes back.
        image[30, 41] = np.nan
        image[60, 90] = np.nan
        got = _core.find_peaks_poisson(image)
        assert len(got) == 1 and near(got[0], (30, 40)) and np.isfinite(got).all()


TILTED = dict(TRUTH, distance=0.12, rot1=math.radians(4.0), rot2=math.radians(-3.0))


def test_uncertainty_counts_the_rings_systematic_offsets_and_locates_the_beam():
    rows = ring_points(TILTED, 60)
    pts = np.array([(a, b) for a, b, _ in rows])
    ks = [k for _, _, k in rows]
    pts_noisy = pts + np.random.default_rng(2).normal(0.0, 0.2, pts.shape)
    # The same scatter plus an offset shared by each ring's points (a ring
    # profile read off-centre): points moved radially by ±0.3 px per ring.
    centre = np.array([TILTED["poni1"], TILTED["poni2"]]) / PIXEL - 0.5
    radial = (pts - centre) / np.linalg.norm(pts - centre, axis=1)[:, None]
    shift = np.array([0.3 if k % 2 else -0.3 for k in ks])
    pts_offset = pts_noisy + radial * shift[:, None]

    fixed = ["wavelength"]
    plain = _core.fit_uncertainty(TILTED, pts_noisy, ks, CUBIC_D, fixed)
    offset = _core.fit_uncertainty(TILTED, pts_offset, ks, CUBIC_D, fixed)
    assert plain["n_rings"] == offset["n_rings"] == len(set(ks))
    assert offset["systematic_rad"] > 3 * plain["systematic_rad"]
    assert offset["sigma"]["distance"] > 3 * plain["sigma"]["distance"]
    assert plain["beyond_tolerance"] is None

    # Where the direct beam meets the detector: 2θ is zero there.
    b1, b2 = plain["beam_centre"]
    assert two_theta(TILTED, b1 / PIXEL - 0.5, b2 / PIXEL - 0.5) == pytest.approx(0.0, abs=1e-9)
    assert 0 < plain["beam_sigma"][0] / PIXEL < 0.05
