"""Geometry refinement and auto-calibration from Python."""
import inspect
import math
import re

import numpy as np
import pytest

import velquist

# CeO2-like cubic lattice (a = 5.411 Å): the ten largest spacings.
CUBIC_D = [5.411 / math.sqrt(h) for h in (3, 4, 8, 11, 12, 16, 19, 20, 24, 27)]

TRUTH = {
    "pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.1021, "poni2": 0.1003,
    "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10,
}

# Exact synthetic points: the fit reproduces the generating geometry to
# about 1e-9 m and 1e-8 rad (2θ residuals near 1e-13 rad).
POS_TOL = 1e-9
ROT_TOL = 1e-8


def two_theta(g, d1, d2):
    """2θ of points (d1, d2) in pixels, pixel centres at integers."""
    x1 = (d1 + 0.5) * g["pixel1"] - g["poni1"]
    x2 = (d2 + 0.5) * g["pixel2"] - g["poni2"]
    s1, c1 = math.sin(g["rot1"]), math.cos(g["rot1"])
    s2, c2 = math.sin(g["rot2"]), math.cos(g["rot2"])
    s3, c3 = math.sin(g["rot3"]), math.cos(g["rot3"])
    L = g["distance"]
    t1 = x2 * (c3 * s1 * s2 - c1 * s3) + x1 * c2 * c3 - L * (s1 * s3 + s2 * c1 * c3)
    t2 = x2 * (s1 * s2 * s3 + c1 * c3) + x1 * c2 * s3 - L * (c1 * s2 * s3 - c3 * s1)
    t3 = c1 * L * c2 + x1 * s2 - x2 * c2 * s1
    return np.arctan2(np.hypot(t1, t2), t3)


def ring_points(g, per_ring=32, max_tth=1.2, size=2048, d_spacings=CUBIC_D):
    """(d1, d2, ring) of points on each ring, by bisection along rays from the PONI."""
    c1, c2 = g["poni1"] / g["pixel1"] - 0.5, g["poni2"] / g["pixel2"] - 0.5
    phi = 2 * np.pi * (np.arange(per_ring) + 0.25) / per_ring
    out = []
    for k, d in enumerate(d_spacings):
        target = 2 * math.asin(g["wavelength"] * 1e10 / (2 * d))
        if target > max_tth:
            continue
        lo, hi = np.zeros(per_ring), np.full(per_ring, 4.0 * size)
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            below = two_theta(g, c1 + mid * np.cos(phi), c2 + mid * np.sin(phi)) < target
            lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
        for p1, p2 in zip(c1 + lo * np.cos(phi), c2 + lo * np.sin(phi)):
            if 0 <= p1 < size and 0 <= p2 < size:
                out.append((float(p1), float(p2), k))
    return out


@pytest.fixture(scope="module")
def calibrant():
    return velquist.Calibrant.from_d_spacings("CeO2", CUBIC_D)


def points_of(rows, with_rings=True):
    pts = velquist.CalibrationPoints()
    pts.extend([r[0] for r in rows], [r[1] for r in rows], [r[2] if with_rings else None for r in rows])
    return pts


def perturbed(g):
    return dict(g, distance=g["distance"] * 1.03, poni1=g["poni1"] + 4e-4, poni2=g["poni2"] - 3e-4,
                rot1=g["rot1"] + 0.01, rot2=g["rot2"] - 0.008)


def assert_geometry(got, want):
    assert got["distance"] == pytest.approx(want["distance"], abs=POS_TOL)
    assert got["poni1"] == pytest.approx(want["poni1"], abs=POS_TOL)
    assert got["poni2"] == pytest.approx(want["poni2"], abs=POS_TOL)
    assert got["rot1"] == pytest.approx(want["rot1"], abs=ROT_TOL)
    assert got["rot2"] == pytest.approx(want["rot2"], abs=ROT_TOL)


@pytest.mark.parametrize("start_kind", ["dict", "integrator"])
@pytest.mark.parametrize("loss", [None, "L2", "HUBER", {"type": "Huber", "c": 1e-3}], ids=["none", "l2", "huber", "huber_dict"])
def test_refine_converges_back(calibrant, start_kind, loss):
    truth = dict(TRUTH, rot1=0.02, rot2=-0.01, rot3=0.3)
    start = perturbed(truth)
    if start_kind == "integrator":
        start = velquist.Integrator.from_poni_dict(start)
    res = velquist.refine(start, points_of(ring_points(truth)), calibrant, loss=loss)
    poni = res.poni
    assert list(poni) == ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
    assert_geometry(poni, truth)
    assert poni["rot3"] == 0.3  # 2θ cannot determine rot3: it comes back as given
    assert poni["pixel1"] == truth["pixel1"] and poni["wavelength"] == truth["wavelength"]
    assert res.rms_rad < 1e-10
    assert all(res.inliers)


def test_fix_lists_and_auto_assignment(calibrant):
    truth = dict(TRUTH, rot1=0.02, rot2=-0.01)
    rows = ring_points(truth)
    start = dict(perturbed(truth), distance=truth["distance"] * 1.01)
    held = velquist.refine(start, points_of(rows), calibrant, fix=["wl", "dist"])
    assert held.poni["distance"] == start["distance"]
    assert held.poni["wavelength"] == start["wavelength"]
    freed = velquist.refine(dict(truth, wavelength=1.0005e-10), points_of(rows), calibrant, fix=[])
    assert freed.poni["wavelength"] != 1.0005e-10 and freed.rms_rad < 1e-9

    # Points without rings, plus one at the beam centre far from every ring.
    pts = points_of(rows, with_rings=False)
    pts.add(1020.5, 1002.5)
    res = velquist.refine(perturbed(truth), pts, calibrant, auto_assign=True, loss="huber")
    assert_geometry(res.poni, truth)
    assert res.assignments[-1] is None and res.inliers[-1] is False
    assert res.assignments[:len(rows)] == [r[2] for r in rows]
    assert res.rms_rad < 1e-10


def test_zero_iterations_return_the_start(calibrant):
    start = perturbed(TRUTH)
    res = velquist.refine(start, points_of(ring_points(TRUTH, 8)), calibrant, max_iter=0)
    assert res.poni == start and res.n_iter == 1


def _pts(*rows):
    pts = velquist.CalibrationPoints()
    for row in rows:
        pts.add(*row)
    return pts


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(start=[1]), "start must be a velquist.Integrator or a PONI dict"),
        (dict(fix=["poni1", "Distance"]), "unknown parameter 'Distance' in fix list"),
        # The fix names are checked before the loss, the start before both.
        (dict(start=3, fix=["x"], loss="x"), "start must be a velquist.Integrator or a PONI dict"),
        (dict(fix=["x"], loss="x"), "unknown parameter 'x' in fix list"),
        (dict(loss="FOO"), "unknown loss 'foo'; use 'l2' or 'huber' or a dict like {type:'huber', c:1e-3}"),
        (dict(loss={"c": 1.0}), "loss dict needs a 'type' key"),
        (dict(loss={"type": "lsq"}), "unknown loss type 'lsq'"),
        (dict(loss={"type": "huber"}), "huber loss needs 'c' (rad)"),
        (dict(loss={"type": "huber", "c": float("nan")}), "huber loss 'c' must be positive (rad)"),
        (dict(loss={"type": "huber", "c": 0}), "huber loss 'c' must be positive (rad)"),
        (dict(loss={"type": "huber", "c": -1e-3}), "huber loss 'c' must be positive (rad)"),
        (dict(loss=3), "loss must be a string or a dict like {type:'huber', c:1e-3}"),
        (dict(points=_pts()), "no control points provided"),
        (dict(start=dict(TRUTH, wavelength=0.0)), "wavelength must be positive and finite"),
        (dict(points=_pts((1, 2, 0), (3, 4))), "point 1 has no ring assigned but auto_assign_rings is off"),
        (dict(points=_pts((1, 2, 10))), "point 0 references ring 10 but calibrant has only 10 rings"),
        (dict(points=_pts((1, 2, 0), (3, 4, 1)), fix=[]), "underdetermined: 2 effective points < 7 free parameters"),
    ],
    ids=["start", "fix_case", "start_first", "fix_before_loss", "loss_name", "dict_no_type", "dict_lsq",
         "huber_no_c", "huber_nan_c", "huber_zero_c", "huber_negative_c", "loss_type", "no_points", "wavelength", "missing_ring", "ring_range", "underdetermined"],
)
def test_refine_errors(calibrant, kwargs, message):
    args = dict(start=dict(TRUTH), points=_pts((1, 2, 0)), calibrant=calibrant)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        velquist.refine(**args)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "kwargs, exc, arg",
    [
        (dict(points=[(1.0, 2.0, 0)]), TypeError, "points"),
        (dict(calibrant="CeO2"), TypeError, "calibrant"),
        (dict(fix=("wl",)), TypeError, "fix"),
        (dict(fix=[1]), TypeError, "fix"),
        (dict(max_iter=-1), OverflowError, "max_iter"),
        (dict(auto_assign=1), TypeError, "auto_assign"),
    ],
    ids=["points", "calibrant", "fix_tuple", "fix_item", "max_iter", "auto_assign"],
)
def test_refine_conversion_errors_name_the_argument(calibrant, kwargs, exc, arg):
    args = dict(start=dict(TRUTH), points=_pts((1, 2, 0)), calibrant=calibrant)
    args.update(kwargs)
    with pytest.raises(exc, match=arg):
        velquist.refine(**args)


def test_calibration_points_mutators(calibrant):
    pts = velquist.CalibrationPoints()
    with pytest.raises(ValueError, match="^d1, d2, and ring lists must have the same length$"):
        pts.extend([1.0, 2.0], [3.0, 4.0], [0])
    with pytest.raises(OverflowError, match="ring"):
        pts.add(1.0, 2.0, -1)
    with pytest.raises(TypeError):
        pts.extend("12", [1.0, 2.0], [0, 0])
    # Nothing was appended by the failed calls.
    with pytest.raises(ValueError, match="^no control points provided$"):
        velquist.refine(dict(TRUTH), pts, calibrant)
    pts.add(1.0, 2.0, 0)
    pts.clear()
    with pytest.raises(ValueError, match="^no control points provided$"):
        velquist.refine(dict(TRUTH), pts, calibrant)


def exp_pattern(digits=None):
    mantissa = r"-?\d(\.\d+)?" if digits is None else r"-?\d\.\d{%d}" % digits
    return mantissa + r"e(0|-?[1-9]\d*)"


def test_calibration_result_is_a_snapshot_with_exact_repr(calibrant):
    rows = ring_points(TRUTH, 8)
    res = velquist.refine(perturbed(TRUTH), points_of(rows), calibrant)
    text = repr(res)
    m = re.fullmatch(r"CalibrationResult\(n_iter=(\d+), chi2=(\S+), rms_rad=(\S+)\)", text)
    assert m, text
    assert int(m.group(1)) == res.n_iter
    for part, value in ((m.group(2), res.chi2), (m.group(3), res.rms_rad)):
        assert re.fullmatch(exp_pattern(), part) and float(part) == value  # shortest exact form
    a = res.assignments
    a.append(99)
    assert res.assignments == [r[2] for r in rows] and res.assignments is not res.assignments
    res.poni["distance"] = 0.0
    assert res.poni["distance"] != 0.0
    zero = velquist.refine(dict(TRUTH), _pts((1, 2, 0)), calibrant, max_iter=0, fix=["distance", "poni1",
                           "poni2", "rot1", "rot2", "rot3", "wl"])
    assert repr(zero).startswith("CalibrationResult(n_iter=1, chi2=")


def _peaks(g, per_ring=40, **kw):
    return [(p1, p2) for p1, p2, _ in ring_points(g, per_ring, **kw)]


# A distance of the default grid (0.05 · 12^(4/13)); with zero tilts, full
# rings and all ten rings at 0.5 Å, the truth is the best grid candidate.
GRID_TRUTH = dict(TRUTH, distance=0.05 * (12 ** (1 / 13)) ** 4, wavelength=0.5e-10)


@pytest.mark.parametrize(
    "method, truth, max_tth",
    [("radial", TRUTH, 1.2), ("Ransac", TRUTH, 1.2), ("GRID", GRID_TRUTH, 0.75), ("auto", TRUTH, 1.2)],
    ids=["radial", "ransac", "grid", "auto"],
)
def test_auto_calibrate_recovers_a_perpendicular_geometry(calibrant, method, truth, max_tth):
    res = velquist.auto_calibrate(_peaks(truth, max_tth=max_tth), calibrant, truth["wavelength"], 1e-4, 1e-4,
                                  method=method)
    assert_geometry(res.poni, truth)
    assert res.poni["rot3"] == 0.0
    assert res.rms_rad < 1e-10
    assert res.n_detected_ellipses > 0 and res.n_identified_ellipses > 0
    m = re.fullmatch(r"AutoCalibrateResult\(n_iter=(\d+), rms_rad=(\S+), detected=(\d+), identified=(\d+)\)",
                     repr(res))
    assert m and re.fullmatch(exp_pattern(3), m.group(2))
    assert (int(m.group(3)), int(m.group(4))) == (res.n_detected_ellipses, res.n_identified_ellipses)
    if method == "radial":
        assert res.bootstrap_ring_center_d1 == pytest.approx(truth["poni1"], abs=POS_TOL)
        assert res.bootstrap_ring_center_d2 == pytest.approx(truth["poni2"], abs=POS_TOL)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(method="Foo", fix=["bad"]), "unknown method 'foo'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"),
        (dict(fix=["bad"]), "unknown parameter 'bad' in fix list"),
        (dict(method="ransac", peaks=[(100.0 + 50 * math.cos(a), 100.0 + 50 * math.sin(a))
                                      for a in np.linspace(0, 6, 9)]), "no ellipses detected by RANSAC"),
        (dict(method="grid", peaks=[]), "no ellipses detected by RANSAC"),
        (dict(wavelength=0.0), "could not confidently assign ellipses to calibrant rings"),
        (dict(method="ransac", wavelength=-1e-10), "could not confidently assign ellipses to calibrant rings"),
    ],
    ids=["method", "fix", "ransac_few", "grid_empty", "zero_wavelength", "negative_wavelength"],
)
def test_auto_calibrate_failures(calibrant, kwargs, message):
    args = dict(peaks=_peaks(TRUTH), calibrant=calibrant, wavelength=1e-10, pixel1=1e-4, pixel2=1e-4)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        velquist.auto_calibrate(**args)
    assert str(err.value) == message


def test_auto_calibrate_conversion_errors(calibrant):
    with pytest.raises(TypeError, match="peaks"):
        velquist.auto_calibrate([[1.0, 2.0]], calibrant, 1e-10, 1e-4, 1e-4)
    with pytest.raises(TypeError, match="ransac_max_axis_ratio"):
        velquist.auto_calibrate([], calibrant, 1e-10, 1e-4, 1e-4, ransac_max_axis_ratio=None)
    with pytest.raises(OverflowError, match="rng_seed"):
        velquist.auto_calibrate([], calibrant, 1e-10, 1e-4, 1e-4, rng_seed=-1)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (velquist.refine, "(start, points, calibrant, fix=None, loss=None, auto_assign=False, assign_tol=0.05, "
                          "max_iter=100, tol=1e-09)"),
        (velquist.CalibrationPoints, "()"),
        (velquist.CalibrationPoints.add, "(self, /, d1, d2, ring=None)"),
        (velquist.CalibrationPoints.extend, "(self, /, d1, d2, ring)"),
        (velquist.CalibrationPoints.clear, "(self, /)"),
    ],
    ids=["refine", "points", "add", "extend", "clear"],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_auto_calibrate_signature_and_result_classes():
    params = inspect.signature(velquist.auto_calibrate).parameters
    assert list(params)[:6] == ["peaks", "calibrant", "wavelength", "pixel1", "pixel2", "method"]
    assert params["method"].default == "radial" and params["rng_seed"].default == 0xC0FFEEC0DE123456
    assert params["grid_tolerance_rad"].default == 8.0e-3 and len(params) == 32
    for cls in (velquist.CalibrationResult, velquist.AutoCalibrateResult):
        with pytest.raises(TypeError):
            cls()


DEGENERATE = [
    ([(512.0, 640.0)] * 200, "degenerate peak set: only 1 distinct peak positions (at least 7 needed)"),
    ([(10.0 + i, 20.0 + 2.0 * i) for i in range(300)], "degenerate peak set: all peaks lie on one straight line"),
]


@pytest.mark.parametrize("method", ["radial", "ransac", "grid", "auto"])
@pytest.mark.parametrize("peaks, message", DEGENERATE, ids=["one_point", "collinear"])
def test_auto_calibrate_refuses_degenerate_peak_sets(calibrant, method, peaks, message):
    # Such sets used to "succeed" with rms 0 and an arbitrary geometry.
    with pytest.raises(ValueError) as err:
        velquist.auto_calibrate(peaks, calibrant, 1e-10, 1e-4, 1e-4, method=method)
    assert str(err.value) == message


def test_auto_calibrate_refuses_peaks_it_cannot_explain(calibrant):
    # Rings of a calibrant other than the one given: whatever geometry the
    # size ratios suggest leaves most peaks off its rings.
    other = dict(TRUTH, wavelength=1e-10)
    wrong = velquist.Calibrant.from_d_spacings("other", [4.0 / math.sqrt(s) for s in (1, 2, 3, 5, 6, 7, 9, 10)])
    peaks = [(p1, p2) for p1, p2, _ in ring_points(other, 60, d_spacings=[4.0 / math.sqrt(s) for s in (1, 2, 3, 5, 6, 7, 9, 10)])]
    with pytest.raises(ValueError, match="could not confidently assign ellipses to calibrant rings"):
        velquist.auto_calibrate(peaks, calibrant, 1e-10, 1e-4, 1e-4)
    assert velquist.auto_calibrate(peaks, wrong, 1e-10, 1e-4, 1e-4).share_explained > 0.99


def test_auto_calibrate_reports_share_uncertainties_and_correlation(calibrant):
    res = velquist.auto_calibrate(_peaks(TRUTH), calibrant, TRUTH["wavelength"], 1e-4, 1e-4)
    assert res.share_explained == 1.0
    assert res.n_peaks_explained == len(_peaks(TRUTH))
    assert res.route == "radial"
    sigma = res.uncertainties
    assert set(sigma) == {"distance", "poni1", "poni2", "rot1", "rot2"}  # rot3: not determined by 2θ
    assert all(0.0 <= v < 1e-8 for v in sigma.values())
    a, b, r = res.strongest_correlation
    assert a in sigma and b in sigma and -1.0 <= r <= 1.0
    assert res.uncertainties is not res.uncertainties


def fcc_d_spacings(a=5.411651, d_min=0.5):
    """Every distinct d of a face-centred cubic lattice (h, k, l all odd or all even)."""
    sums = {h * h + k * k + l * l for h in range(12) for k in range(h + 1) for l in range(k + 1)
            if (h, k, l) != (0, 0, 0) and len({h % 2, k % 2, l % 2}) == 1}
    return [a / math.sqrt(s) for s in sorted(sums) if a / math.sqrt(s) >= d_min]


@pytest.mark.parametrize("method", ["ransac", "auto"])
def test_auto_calibrate_is_not_fooled_by_a_factor_2_alias(method):
    # Noisy peaks on the CeO2 rings of a slightly tilted detector. Every CeO2
    # ring has a partner at half its d-spacing, and the identification with
    # the smallest spread pairs three rings with those partners: a distance
    # twice the truth. The calibration must keep the geometry that explains
    # the peaks instead.
    d = fcc_d_spacings()
    cal = velquist.Calibrant.from_d_spacings("CeO2", d)
    g = dict(TRUTH, rot1=0.03, wavelength=0.5e-10)
    rng = np.random.default_rng(1)
    peaks = [(p1 + rng.normal(0, 0.6), p2 + rng.normal(0, 0.6))
             for p1, p2, _ in ring_points(g, 60, max_tth=0.9, d_spacings=d)]
    ellipses = velquist.ransac_ellipses(peaks, max_axis_ratio=1.2).ellipses
    ids = velquist.identify_rings(ellipses, cal, g["wavelength"], ratio_tolerance=0.03)
    tth = cal.two_theta_rad(g["wavelength"])
    implied = np.mean([e.semi_major * 1e-4 / math.tan(tth[k]) for e, k in zip(ellipses, ids.ring_index)
                       if k is not None])
    assert implied / g["distance"] == pytest.approx(2.0, rel=0.05)

    res = velquist.auto_calibrate(peaks, cal, g["wavelength"], 1e-4, 1e-4, method=method)
    assert res.poni["distance"] == pytest.approx(g["distance"], rel=1e-4)
    assert res.poni["rot1"] == pytest.approx(g["rot1"], abs=1e-4)
    assert res.share_explained > 0.99
