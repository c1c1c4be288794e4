"""Calibrants, peak pickers, RANSAC ellipses, ring centre and ring identification
through the Python surface: conversion, messages, snapshots and end-to-end runs."""
import inspect
import math

import numpy as np
import pytest

import velquist

LAB6 = [4.15692, 2.93939, 2.4, 2.07846, 1.85903, 1.69706, 1.46969, 1.38564]
WAVELENGTH = 1e-10


def circle(x0, y0, r, n, phase=0.0):
    return [(x0 + r * math.cos(phase + 2 * math.pi * i / n), y0 + r * math.sin(phase + 2 * math.pi * i / n))
            for i in range(n)]


def ring_radius(k, distance_px=1000.0):
    return distance_px * math.tan(2 * math.asin(WAVELENGTH * 1e10 / (2 * LAB6[k])))


def rings_image(shape=(256, 256), centre=(120.0, 130.0), radii=(40.0, 70.0, 100.0)):
    """Sharp rings with an azimuthal modulation, so that each ring holds many maxima."""
    d1, d2 = np.indices(shape, dtype=float)
    rho = np.hypot(d1 - centre[0], d2 - centre[1])
    phi = np.arctan2(d2 - centre[1], d1 - centre[0])
    img = np.zeros(shape)
    for r in radii:
        img += np.exp(-((rho - r) ** 2) / 2.0) * (1.5 + np.cos(int(r / 2) * phi))
    return img


# ---- Calibrant ----

def test_calibrant_from_file_reads_name_and_sorted_spacings(tmp_path):
    path = tmp_path / "Si.std.D"
    path.write_bytes(b"# Si\r\n3.0 1 1 1\r\n\r\n5.0\n4.0 # (200)\n0\n-1.5\nnan")
    cal = velquist.Calibrant.from_file(str(path))
    assert cal.name == "Si.std"
    assert cal.d_spacings == [5.0, 4.0, 3.0]
    assert cal.n_rings() == 3
    assert repr(cal) == 'Calibrant(name="Si.std", n_rings=3)'


@pytest.mark.parametrize(
    "content, message",
    [
        (b"4.0\n\nabc\n", 'could not parse d-spacing on line 3: "abc"'),
        (b"0\n-1.5\nnan\n", "no d-spacing entries found in file"),
        (b"\xff\xfe\n", "I/O error: stream did not contain valid UTF-8"),
    ],
    ids=["unparsable_line", "no_positive_value", "not_utf8"],
)
def test_calibrant_file_errors_are_oserror(tmp_path, content, message):
    path = tmp_path / "bad.D"
    path.write_bytes(content)
    with pytest.raises(OSError) as err:
        velquist.Calibrant.from_file(str(path))
    assert str(err.value) == message


def test_calibrant_missing_file(tmp_path):
    with pytest.raises(OSError, match=r"^I/O error: No such file or directory"):
        velquist.Calibrant.from_file(str(tmp_path / "absent.D"))


def test_calibrant_from_d_spacings_and_two_theta():
    cal = velquist.Calibrant.from_d_spacings('we"ird', (1.0, 0.0, 2.0, 0.3))
    assert cal.d_spacings == [2.0, 1.0, 0.3, 0.0]
    assert repr(cal) == 'Calibrant(name="we\\"ird", n_rings=4)'
    tth = cal.two_theta_rad(1e-10)
    assert len(tth) == cal.n_rings()
    assert tth[1] == pytest.approx(math.pi / 3)
    assert tth[2] is None and tth[3] is None  # λ/2d > 1, and d = 0
    assert velquist.Calibrant.from_d_spacings("empty", []).n_rings() == 0
    cal.d_spacings.append(9.0)
    assert cal.d_spacings == [2.0, 1.0, 0.3, 0.0]


@pytest.mark.parametrize(
    "call, exc, argument",
    [
        (lambda: velquist.Calibrant.from_file(3), TypeError, "path"),
        (lambda: velquist.Calibrant.from_d_spacings(1, [1.0]), TypeError, "name"),
        (lambda: velquist.Calibrant.from_d_spacings("x", "1.0"), TypeError, "d_spacings"),
        (lambda: velquist.Calibrant.from_d_spacings("x", [1.0, "a"]), TypeError, "d_spacings"),
        (lambda: velquist.Calibrant.from_d_spacings("x", [1.0]).two_theta_rad("a"), TypeError, "wavelength_m"),
    ],
    ids=["path", "name", "str_sequence", "element", "wavelength"],
)
def test_calibrant_conversion_errors_name_the_argument(call, exc, argument):
    with pytest.raises(exc, match=argument):
        call()


# ---- peak pickers ----

def test_find_peaks_image_single_pixel_is_exact():
    img = np.ones((50, 60))
    assert velquist.find_peaks_image(img) == []
    img[10, 20] = 100.0
    img[0, 5] = 100.0  # border: never reported
    assert velquist.find_peaks_image(img) == [(10.0, 20.0)]
    assert len(velquist.find_peaks_image(rings_image(), max_peaks=1)) == 1


def test_find_peaks_massif_returns_seed_peak_first_then_separated_peaks():
    img = rings_image()
    peaks = velquist.find_peaks_massif(img, (160, 130), dedup_dist=3.0)
    assert len(peaks) > 5
    assert peaks[0] == pytest.approx((160.0, 130.0), abs=0.6)
    for i, p in enumerate(peaks):
        assert math.hypot(p[0] - 120.0, p[1] - 130.0) == pytest.approx(40.0, abs=1.5)
        for q in peaks[:i]:
            assert (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 >= 9.0
    assert len(velquist.find_peaks_massif(img, (160, 130), max_peaks=1)) == 2
    assert velquist.find_peaks_massif(img, (120, 130)) == []  # dark centre
    assert velquist.find_peaks_massif(img, (256, 0)) == []    # outside


def test_peak_pickers_ignore_nan_pixels():
    img = rings_image()
    img[:, 128] = np.nan
    img[30:40, 30:40] = np.nan
    for peaks in (velquist.find_peaks_image(img), velquist.find_peaks_massif(img, (160, 131))):
        assert peaks
        assert all(math.isfinite(a) and math.isfinite(b) for a, b in peaks)
        assert all(round(b) != 128 for _, b in peaks)


def noisy_rings_image(seed=0):
    """Poisson counts on a flat background with three modulated rings."""
    return np.random.default_rng(seed).poisson(20.0 + 200.0 * rings_image()).astype(np.float64)


@pytest.mark.parametrize("bad", [65535.0, 1e12, np.inf], ids=["hot", "very_hot", "inf"])
def test_find_peaks_image_is_not_ruined_by_a_bad_pixel(bad):
    # The threshold statistics are robust: one bad pixel used to raise the
    # threshold above every ring (65535: 1 peak left) or make it infinite
    # (inf: none left). Away from the bad pixel's background window the
    # peaks stay exactly as they were; the pixel itself may be one peak.
    img = noisy_rings_image()
    clean = velquist.find_peaks_image(img)
    assert len(clean) > 50
    where = (200, 30)
    img[where] = bad
    peaks = velquist.find_peaks_image(img)
    window = math.ceil(4 * 5.12) + 2  # background filter radius of a 256-pixel image, plus a margin

    def far(points):
        return {p for p in points if math.hypot(p[0] - where[0], p[1] - where[1]) > window}

    assert far(peaks) == far(clean)
    assert len(peaks) >= len(far(clean))


def test_find_peaks_image_on_a_clean_image_finds_only_ring_peaks():
    peaks = velquist.find_peaks_image(rings_image())
    radii = [math.hypot(p[0] - 120.0, p[1] - 130.0) for p in peaks]
    for r in radii:
        assert min(abs(r - 40.0), abs(r - 70.0), abs(r - 100.0)) < 1.5
    for ring in (40.0, 70.0, 100.0):
        assert sum(abs(r - ring) < 1.5 for r in radii) >= 10


def test_find_peaks_image_cap_keeps_peaks_all_over_the_image():
    # A dot every 8 pixels: about a thousand peaks, capped at 100. The kept
    # ones must come from the whole image, not from its first rows.
    img = np.zeros((256, 256))
    img[4:252:8, 4:252:8] = 100.0
    everything = velquist.find_peaks_image(img, max_peaks=100000)
    assert len(everything) == 31 * 31
    kept = velquist.find_peaks_image(img, max_peaks=100)
    assert len(kept) == 100
    assert set(kept) <= set(everything)
    assert kept == sorted(kept)  # still in scan order
    rows = np.array([p[0] for p in kept])
    counts = np.histogram(rows, bins=4, range=(0, 256))[0]
    assert counts.min() >= 20, counts


@pytest.mark.parametrize("valley_size", [0.0, -2.0, float("nan"), math.inf, -math.inf],
                         ids=["zero", "negative", "nan", "inf", "minus_inf"])
@pytest.mark.parametrize(
    "picker",
    [lambda img, v: velquist.find_peaks_image(img, valley_size=v),
     lambda img, v: velquist.find_peaks_massif(img, (5, 5), valley_size=v)],
    ids=["image", "massif"],
)
def test_valley_size_must_be_positive(picker, valley_size):
    with pytest.raises(ValueError, match="^valley_size must be positive$"):
        picker(np.ones((10, 10)), valley_size)


@pytest.mark.parametrize(
    "picker",
    [lambda img, v: velquist.find_peaks_image(img, valley_size=v),
     lambda img, v: velquist.find_peaks_massif(img, (50, 70), valley_size=v)],
    ids=["image", "massif"],
)
def test_valley_size_far_beyond_the_image(picker):
    # The filter is cut at the image's extent: a width of a million pixels
    # costs no more than one of 200, and wider ones give the same (flat)
    # kernel instead of running for minutes or running out of memory.
    rng = np.random.default_rng(5)
    img = rng.normal(10.0, 0.1, (200, 200))
    rows, cols = np.mgrid[:200, :200]
    img += 50.0 * np.exp(-((rows - 50) ** 2 + (cols - 70) ** 2) / 4.0)
    assert (50.0, 70.0) in [(round(a), round(b)) for a, b in picker(img, 1e6)]
    assert picker(img, 1e12) == picker(img, 1e300)


@pytest.mark.parametrize(
    "image, exc, message",
    [
        (np.asfortranarray(np.ones((10, 12))), ValueError, "^image must be C-contiguous \\(row-major\\) float64$"),
        (np.ones((10, 12))[:, ::2], ValueError, "^image must be C-contiguous \\(row-major\\) float64$"),
        (np.ones((10, 12), dtype=np.int32), TypeError, "image"),
        (np.ones(12), TypeError, "image"),
        ([[1.0, 2.0]], TypeError, "image"),
    ],
    ids=["fortran", "strided", "int32", "one_dimensional", "list"],
)
def test_peak_picker_image_layout(image, exc, message):
    for call in (lambda: velquist.find_peaks_image(image), lambda: velquist.find_peaks_massif(image, (1, 1))):
        with pytest.raises(exc, match=message):
            call()


@pytest.mark.parametrize(
    "seed, exc",
    [([1, 2], TypeError), ((1,), TypeError), ((1, 2, 3), TypeError), ((-1, 2), OverflowError), ((1.5, 2), TypeError)],
    ids=["list", "short", "long", "negative", "float"],
)
def test_massif_seed_conversion(seed, exc):
    with pytest.raises(exc, match="seed"):
        velquist.find_peaks_massif(np.ones((5, 5)), seed)


# ---- RANSAC ellipses ----

def test_ransac_concentric_circles_sorted_with_input_order_assignments():
    small, large = circle(500, 600, 100, 50), circle(500, 600, 200, 50, 0.1)
    for points, expected in ((small + large, [0] * 50 + [1] * 50), (large + small, [1] * 50 + [0] * 50)):
        res = velquist.ransac_ellipses(points)
        assert res.n_ellipses() == 2
        ellipses = res.ellipses
        assert [e.semi_major for e in ellipses] == pytest.approx([100.0, 200.0])
        assert ellipses[0].center == pytest.approx((500.0, 600.0))
        assert res.assignments == expected
        assert res.inlier_mask() == [True] * 100


def test_ransac_is_deterministic_and_seeded():
    points = circle(300, 300, 80, 40) + circle(300, 300, 150, 40, 0.2) + [(5.0, 5.0), (600.0, 10.0)]
    a, b = velquist.ransac_ellipses(points, rng_seed=7), velquist.ransac_ellipses(points, rng_seed=7)
    assert a.assignments == b.assignments
    assert [e.conic for e in a.ellipses] == [e.conic for e in b.ellipses]
    assert a.assignments[-2:] == [None, None]
    assert a.inlier_mask()[-2:] == [False, False]


def test_ransac_too_few_points_and_axis_ratio():
    res = velquist.ransac_ellipses(circle(0, 0, 50, 9))
    assert res.ellipses == [] and res.assignments == [None] * 9
    eccentric = [(300 + 150 * math.cos(t), 300 + 100 * math.sin(t)) for t in np.linspace(0, 2 * math.pi, 60, endpoint=False)]
    assert velquist.ransac_ellipses(eccentric).n_ellipses() == 1
    assert velquist.ransac_ellipses(eccentric, max_axis_ratio=1.05).n_ellipses() == 0


def test_ellipse_fit_members_and_snapshots():
    res = velquist.ransac_ellipses(circle(500, 600, 100, 50))
    e = res.ellipses[0]
    assert e.distance((600.0, 600.0)) == pytest.approx(0.0, abs=1e-6)
    assert e.distance((610.0, 600.0)) == pytest.approx(10.0, rel=0.1)  # first-order distance
    conic = e.conic
    assert len(conic) == 6 and conic[0] > 0 and abs(conic[5]) == 1.0
    conic.append(1.0)
    assert len(e.conic) == 6
    assert res.ellipses[0] is not res.ellipses[0]
    assert res.assignments is not res.assignments
    assert repr(e).startswith("EllipseFit(center=(500.00, 600.00), semi=(100.00, 100.00), theta=")
    with pytest.raises(TypeError, match="point"):
        e.distance([1.0, 2.0])


@pytest.mark.parametrize(
    "kwargs, exc, argument",
    [
        (dict(points="abc"), TypeError, "points"),
        (dict(points=[[1.0, 2.0]] * 10), TypeError, "points"),
        (dict(points=[(1.0, 2.0)], min_inliers=-1), OverflowError, "min_inliers"),
        (dict(points=[(1.0, 2.0)], inlier_threshold="x"), TypeError, "inlier_threshold"),
        (dict(points=[(1.0, 2.0)], rng_seed=2 ** 64), OverflowError, "rng_seed"),
    ],
    ids=["str", "lists", "negative", "float", "seed_too_large"],
)
def test_ransac_conversion_errors(kwargs, exc, argument):
    with pytest.raises(exc, match=argument):
        velquist.ransac_ellipses(**kwargs)


# ---- ring centre ----

def test_estimate_ring_center():
    peaks = circle(1000, 1000, 200, 40) + circle(1000, 1000, 400, 40, 0.3)
    assert velquist.estimate_ring_center(peaks) == pytest.approx((1000.0, 1000.0), abs=1e-9)
    assert velquist.estimate_ring_center(peaks[:2]) is None
    assert velquist.estimate_ring_center([(0.0, 0.0), (1.0, 2.0), (2.0, 4.0)]) is None
    with pytest.raises(TypeError, match="peaks"):
        velquist.estimate_ring_center([[0.0, 0.0]] * 3)


def test_pipeline_from_image_to_ring_centre():
    peaks = velquist.find_peaks_image(rings_image())
    assert len(peaks) > 30
    assert velquist.estimate_ring_center(peaks) == pytest.approx((120.0, 130.0), abs=0.5)


# ---- ring identification ----

def ellipses_on_rings(rings, extra=()):
    """EllipseFit objects for circles of the radii of the given LaB6 rings at 1000 px."""
    radii = sorted([ring_radius(k) for k in rings] + list(extra))
    points = [p for i, r in enumerate(radii) for p in circle(2000, 2000, r, 60, 0.01 * i)]
    res = velquist.ransac_ellipses(points, inlier_threshold=0.5)
    assert res.n_ellipses() == len(radii)
    return res.ellipses


@pytest.mark.parametrize(
    "rings, extra, expected, anchor",
    [
        ([0, 1, 2, 4, 5], (), [0, 1, 2, 4, 5], 0),
        ([1, 2, 4, 5], (), [1, 2, 4, 5], 1),
        ([0, 1, 2, 3], (430.0,), [0, 1, None, 2, 3], 0),
    ],
    ids=["missing_ring", "smallest_is_ring_1", "spurious_ellipse"],
)
def test_identify_rings(rings, extra, expected, anchor):
    cal = velquist.Calibrant.from_d_spacings("LaB6", LAB6)
    res = velquist.identify_rings(ellipses_on_rings(rings, extra), cal, WAVELENGTH)
    assert res.ring_index == expected
    assert res.anchor_ring == anchor
    assert res.n_matched == len(rings)
    assert res.confident is True
    assert repr(res) == f"RingIdResult(n_matched={len(rings)}, confident=true, anchor_ring=Some({anchor}))"
    res.ring_index.append(99)
    assert res.ring_index == expected


def test_identify_rings_without_a_match():
    cal = velquist.Calibrant.from_d_spacings("LaB6", LAB6)
    ellipses = ellipses_on_rings([0, 1])
    res = velquist.identify_rings(ellipses, cal, WAVELENGTH)
    assert (res.ring_index, res.anchor_ring, res.n_matched, res.confident) == ([None, None], None, 0, False)
    assert repr(res) == "RingIdResult(n_matched=0, confident=false, anchor_ring=None)"
    assert velquist.identify_rings(ellipses, cal, 1e-8).ring_index == [None, None]  # every 2θ ≥ 90°
    empty = velquist.identify_rings([], cal, WAVELENGTH)
    assert empty.ring_index == [] and empty.anchor_ring is None


@pytest.mark.parametrize(
    "args, exc, argument",
    [
        (lambda cal: ([1.0], cal, WAVELENGTH), TypeError, "ellipses"),
        (lambda cal: ("ab", cal, WAVELENGTH), TypeError, "ellipses"),
        (lambda cal: ([], "LaB6", WAVELENGTH), TypeError, "calibrant"),
        (lambda cal: ([], cal, "x"), TypeError, "wavelength"),
        (lambda cal: ([], cal, WAVELENGTH, 0.02, -1), OverflowError, "max_anchor_ring"),
    ],
    ids=["element", "str", "calibrant", "wavelength", "negative"],
)
def test_identify_rings_conversion_errors(args, exc, argument):
    cal = velquist.Calibrant.from_d_spacings("LaB6", LAB6)
    with pytest.raises(exc, match=argument):
        velquist.identify_rings(*args(cal))


# ---- Python surface ----

@pytest.mark.parametrize("cls", ["Calibrant", "EllipseFit", "RansacEllipseResult", "RingIdResult"])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(velquist, cls)()


@pytest.mark.parametrize(
    "func, signature",
    [
        (velquist.find_peaks_massif, "(image, seed, valley_size=None, max_peaks=200, dedup_dist=1.0)"),
        (velquist.find_peaks_image, "(image, valley_size=None, threshold_factor=3.0, max_peaks=5000)"),
        (velquist.ransac_ellipses,
         "(points, inlier_threshold=1.5, min_inliers=10, max_iterations=2000, max_ellipses=12, "
         "max_axis_ratio=None, dedupe_center_dist=5.0, dedupe_size_rel=0.02, rng_seed=13907096686470247510)"),
        (velquist.estimate_ring_center,
         "(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, "
         "rng_seed=13739370787864702989)"),
        (velquist.identify_rings,
         "(ellipses, calibrant, wavelength, ratio_tolerance=0.02, max_anchor_ring=8, min_matches=3)"),
        (velquist.Calibrant.from_file, "(path)"),
        (velquist.Calibrant.from_d_spacings, "(name, d_spacings)"),
    ],
    ids=lambda v: getattr(v, "__name__", "sig"),
)
def test_text_signatures(func, signature):
    assert str(inspect.signature(func)) == signature


def test_docstrings_of_members():
    assert velquist.Calibrant.from_d_spacings.__doc__.endswith("Build from an explicit list of d-spacings (Å).")
    assert velquist.EllipseFit.conic.__doc__ == (
        "Conic coefficients `[A, B, C, D, E, F]` with the convention\nA x² + B xy + C y² + D x + E y + F = 0")
    assert velquist.RansacEllipseResult.ellipses.__doc__ == (
        "List of `EllipseFit`, sorted by semi-major axis (smallest first).")
    assert velquist.RansacEllipseResult.inlier_mask.__doc__.endswith(
        "`True` for inliers (any ellipse), `False` for outliers.")
    assert velquist.RingIdResult.ring_index.__doc__ == (
        "Per-ellipse calibrant ring assignment. `None` = ellipse couldn't be\n"
        "matched to any calibrant ring within tolerance.")
    assert velquist.RingIdResult.anchor_ring.__doc__ == (
        "Calibrant ring of the smallest ellipse, or `None` if that ellipse is\nunmatched.")
    assert velquist.RingIdResult.n_matched.__doc__ == "Number of ellipses confidently matched to calibrant rings."
    assert velquist.RingIdResult.confident.__doc__ == "True iff `n_matched >= min_matches`."
