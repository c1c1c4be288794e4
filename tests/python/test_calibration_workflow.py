"""The calibration workflow layer: calibrant tables and the one-call entry."""
import math

import numpy as np
import pytest

import velquist
from velquist_tools import _core
from velquist_tools.calibrants import DEFAULT_D_MIN, TWO_THETA_MARGIN_RAD, calibrant_names, get_calibrant
from velquist_tools.calibration import calibrate, write_poni


def _hex_d(a, c, h, k, l):
    return 1.0 / math.sqrt(4.0 / 3.0 * (h * h + h * k + k * k) / a**2 + l * l / c**2)


# d-spacings worked out by hand: cubic d = a / sqrt(h² + k² + l²), hexagonal
# 1/d² = 4/3 (h² + hk + k²)/a² + l²/c².
@pytest.mark.parametrize(
    "name, first",
    [
        # Fm-3m: (111), (200), (220), (311); (100), (110) absent.
        ("CeO2", [3.1244182, 2.7058255, 1.9133076, 1.6316742]),
        # Pm-3m: every reflection, (100), (110), (111).
        ("lab6", [4.156826, 2.9393199, 2.3999446]),
        # Fd-3m: (111), (220), (311), (400); (200) and (222) absent.
        ("SI", [5.431179 / math.sqrt(3), 5.431179 / math.sqrt(8), 5.431179 / math.sqrt(11), 5.431179 / 4]),
        # R-3c: (012), (104), (110), (006); (003) and (101) absent.
        ("corundum", [_hex_d(4.759137, 12.991831, *hkl) for hkl in ((0, 1, 2), (1, 0, 4), (1, 1, 0), (0, 0, 6))]),
        ("Cr2O3", [_hex_d(4.95876, 13.5942, *hkl) for hkl in ((0, 1, 2), (1, 0, 4), (1, 1, 0))]),
        # P6_3mc: (100), (002), (101), (102); (001) absent.
        ("ZnO", [_hex_d(3.24982, 5.20661, *hkl) for hkl in ((1, 0, 0), (0, 0, 2), (1, 0, 1), (1, 0, 2))]),
        # Lamellar: 58.380 / l.
        ("silver behenate", [58.38, 29.19, 19.46]),
    ],
    ids=["ceo2", "lab6", "si", "al2o3", "cr2o3", "zno", "agbh"],
)
def test_calibrant_tables(name, first):
    cal = get_calibrant(name)
    assert isinstance(cal, velquist.Calibrant)
    d = cal.d_spacings
    assert d[: len(first)] == pytest.approx(first, rel=1e-7)
    assert d == sorted(d, reverse=True) and len(set(d)) == len(d)
    assert min(d) >= DEFAULT_D_MIN
    assert get_calibrant(name, d_min=1.0).d_spacings == [v for v in d if v >= 1.0]


@pytest.mark.parametrize("wavelength", [0.3e-10, 0.7e-10], ids=["0.3A", "0.7A"])
@pytest.mark.parametrize("tth_max_deg", [20.0, 58.0, 89.0])
def test_named_calibrant_reaches_the_angle_asked_for(wavelength, tth_max_deg):
    # The issue the lists had: a frame reaching 58° at 0.3 Å needs rings
    # below 0.5 Å. Every ring up to the angle plus the margin is listed and
    # none beyond it; the rings kept are the first ones of a longer list.
    tth_max = math.radians(tth_max_deg)
    cal = get_calibrant("CeO2", wavelength_m=wavelength, two_theta_max_rad=tth_max)
    angles = cal.two_theta_rad(wavelength)
    assert all(a is not None and a <= tth_max + TWO_THETA_MARGIN_RAD + 1e-12 for a in angles)
    longer = get_calibrant("CeO2", d_min=0.1)
    assert longer.d_spacings[: cal.n_rings()] == cal.d_spacings
    beyond = longer.two_theta_rad(wavelength)[cal.n_rings()]
    assert beyond is None or beyond > tth_max + TWO_THETA_MARGIN_RAD


def test_lattice_rings_of_any_cell_and_their_errors():
    from velquist_tools import _core
    rings = _core.lattice_rings(4.0, 4.0, 4.0, rule="face_centred", d_min=1.1)
    assert rings["d"].tolist() == pytest.approx([4 / math.sqrt(s) for s in (3, 4, 8, 11, 12)], rel=1e-12)
    assert rings["multiplicity"].tolist() == [8, 6, 12, 24, 8]
    assert rings["hkl"].shape == (5, 3) and rings["hkl"][0].tolist() == [1, 1, 1]
    with pytest.raises(ValueError, match="unknown reflection rule 'body_centred'"):
        _core.lattice_rings(4.0, 4.0, 4.0, rule="body_centred", d_min=1.0)
    with pytest.raises(ValueError, match="d_min must be positive"):
        _core.lattice_rings(4.0, 4.0, 4.0, d_min=0.0)
    with pytest.raises(ValueError, match="lattice angles do not form a cell"):
        _core.lattice_rings(4.0, 4.0, 4.0, 30.0, 30.0, 90.0, d_min=1.0)
    with pytest.raises(ValueError, match="too small for this lattice"):
        _core.lattice_rings(4.0, 4.0, 4.0, d_min=1e-3)
    with pytest.raises(ValueError, match="unknown calibrant 'Unobtainium'"):
        _core.standard_rings("Unobtainium", 1.0)
    assert _core.find_standard("Unobtainium") is None
    assert _core.find_standard("alumina")["rule"] == "corundum_r3c"


def test_get_calibrant_by_file_and_errors(tmp_path):
    path = tmp_path / "Mine.D"
    path.write_text("# d\n3.0\n2.0\n")
    assert get_calibrant(str(path)).d_spacings == [3.0, 2.0]
    assert get_calibrant(path).name == "Mine"
    # A file is read as it is, whatever the wavelength.
    assert get_calibrant(path, wavelength_m=1e-10, two_theta_max_rad=0.01).d_spacings == [3.0, 2.0]
    cal = get_calibrant("ceo2")
    assert get_calibrant(cal) is cal
    assert sorted(calibrant_names()) == ["agbh", "al2o3", "ceo2", "cr2o3", "lab6", "si", "zno"]
    with pytest.raises(ValueError, match="unknown calibrant 'Unobtainium'"):
        get_calibrant("Unobtainium")


def ring_frame(g, shape, calibrant, seed=0):
    """Poisson counts of Gaussian CeO2 rings (0.8 px wide) on a flat background,
    a module gap of -1 pixels and two hot pixels, in the geometry's own row
    order (so calibrated with row_order="as-stored")."""
    tth, chi = _core.pixel_positions(g, shape)
    width = 0.8 * g["pixel1"] / g["distance"]
    image = np.full(shape, 20.0)
    for i, ring in enumerate(calibrant.two_theta_rad(g["wavelength"])):
        if ring is not None and ring < 1.2:
            image += 300.0 / (1 + 0.1 * i) * (1 + 0.3 * np.cos(2 * chi)) * np.exp(-0.5 * ((tth - ring) / width) ** 2)
    image = np.random.default_rng(seed).poisson(image).astype(np.float64)
    image[:, 150:155] = -1.0
    image[40, 40] = 65535.0
    image[250, 100] = 1e7
    return image


TILTED = {"pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.05, "poni1": 0.0105, "poni2": 0.0185,
          "rot1": math.radians(3.0), "rot2": math.radians(-2.0), "rot3": 0.0, "wavelength": 0.7e-10}


def test_one_call_recovers_a_tilted_off_centre_geometry(tmp_path):
    cal = get_calibrant("CeO2")
    image = ring_frame(TILTED, (300, 320), cal)
    report = calibrate(image, "ceo2", wavelength_m=TILTED["wavelength"], pixel_size_m=1e-4,
                       row_order="as-stored")
    got = report.poni
    assert got["distance"] == pytest.approx(TILTED["distance"], rel=1e-3)
    assert abs(got["poni1"] - TILTED["poni1"]) < 0.5e-4 and abs(got["poni2"] - TILTED["poni2"]) < 0.5e-4
    assert math.degrees(abs(got["rot1"] - TILTED["rot1"])) < 0.1
    assert report.confident and len(report.rings) >= 4
    assert report.share_explained > 0.9 and report.rms_px < 0.5
    assert set(report.uncertainties) >= {"distance", "poni1", "poni2", "rot1", "rot2"}
    text = str(report)
    assert "distance" in text and "ring" in text and "confident" in text and "beam centre" in text
    # The beam centre lies where the true geometry has 2θ = 0 (within a tenth of a pixel's angle).
    b1, b2 = report.beam_centre
    tth, _ = _core.positions_at(TILTED, np.array([b1 / 1e-4]), np.array([b2 / 1e-4]))
    assert tth[0] < 0.1 * 1e-4 / TILTED["distance"]
    assert 0 < max(report.beam_centre_sigma) < 0.1 * 1e-4
    # A clean pass: no degeneracy warning, nothing to try.
    assert not report.warnings and not report.hints

    poni = tmp_path / "fit.poni"
    write_poni(poni, got)
    # The file reads back as the same geometry: identical integrations.
    frame = np.ascontiguousarray(np.clip(image, 0, 1000))
    from_file = velquist.Integrator(str(poni)).integrate1d(frame, 200)
    from_dict = velquist.Integrator.from_poni_dict(got).integrate1d(frame, 200)
    assert from_file.radial == from_dict.radial and from_file.intensity == from_dict.intensity
    png = tmp_path / "fit.png"
    report.save_png(png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# PONI off a corner (-40, -50 px) and 8° / 6° of tilt: the frame holds short
# arcs of ten rings, whose sizes no longer keep a perpendicular detector's
# ratios.
CORNER_ARCS = {"pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.06, "poni1": -0.004, "poni2": -0.005,
               "rot1": math.radians(8.0), "rot2": math.radians(6.0), "rot3": 0.0, "wavelength": 0.7e-10}


def test_auto_calibrate_recovers_short_tilted_arcs_off_a_corner():
    # One ellipse taken for the right ring gives the whole tilted geometry.
    cal = get_calibrant("CeO2")
    image = ring_frame(CORNER_ARCS, (300, 320), cal)
    peaks = velquist.find_peaks_image(np.where(image < 0, 0.0, image))
    got = velquist.auto_calibrate(peaks, cal, CORNER_ARCS["wavelength"], 1e-4, 1e-4, method="auto").poni
    assert got["distance"] == pytest.approx(CORNER_ARCS["distance"], rel=1e-3)
    assert abs(got["poni1"] - CORNER_ARCS["poni1"]) < 0.5e-4 and abs(got["poni2"] - CORNER_ARCS["poni2"]) < 0.5e-4


def test_one_call_recovers_short_arcs_off_a_corner():
    # The arc search alone, as "auto" runs it when the ellipse routes refuse.
    cal = get_calibrant("CeO2")
    image = ring_frame(CORNER_ARCS, (300, 320), cal)
    report = calibrate(image, "ceo2", wavelength_m=CORNER_ARCS["wavelength"], pixel_size_m=1e-4,
                       row_order="as-stored", method="arcs")
    got = report.poni
    assert report.route == "arcs"
    assert got["distance"] == pytest.approx(CORNER_ARCS["distance"], rel=1e-3)
    assert abs(got["poni1"] - CORNER_ARCS["poni1"]) < 0.5e-4 and abs(got["poni2"] - CORNER_ARCS["poni2"]) < 0.5e-4
    assert math.degrees(abs(got["rot1"] - CORNER_ARCS["rot1"])) < 0.1
    assert report.confident and report.share_explained > 0.9


def _refuse_first_list(monkeypatch):
    """_first_geometry refusing its first call, as on a frame reaching beyond
    the first list; returns the ring counts it was called with."""
    from velquist_tools import calibration as C
    real, seen = C._first_geometry, []

    def first(work, peaks, cal, *args):
        seen.append(cal.n_rings())
        if len(seen) == 1:
            raise ValueError("could not confidently assign ellipses to calibrant rings")
        return real(work, peaks, cal, *args)

    monkeypatch.setattr(C, "_first_geometry", first)
    return seen


def test_one_call_tries_every_ring_when_the_first_list_is_refused(monkeypatch):
    from velquist_tools.calibration import FIRST_TWO_THETA_RAD
    wl = TILTED["wavelength"]
    image = ring_frame(TILTED, (300, 320), get_calibrant("CeO2"))
    seen = _refuse_first_list(monkeypatch)
    report = calibrate(image, "CeO2", wavelength_m=wl, pixel_size_m=1e-4)
    assert seen == [get_calibrant("CeO2", wavelength_m=wl, two_theta_max_rad=FIRST_TWO_THETA_RAD).n_rings(),
                    get_calibrant("CeO2", wavelength_m=wl).n_rings()]
    assert seen[0] < seen[1] and report.confident


def test_one_call_keeps_a_given_calibrant_and_its_refusal(monkeypatch):
    # A calibrant given as an object (or a file) is the list to use: no
    # second try with another list.
    cal = get_calibrant("CeO2", d_min=0.8)
    image = ring_frame(TILTED, (300, 320), cal)
    seen = _refuse_first_list(monkeypatch)
    with pytest.raises(ValueError, match="could not confidently assign"):
        calibrate(image, cal, wavelength_m=TILTED["wavelength"], pixel_size_m=1e-4)
    assert seen == [cal.n_rings()]


def test_one_call_refuses_a_frame_it_cannot_explain():
    # Rings of LaB6 calibrated as CeO2: no geometry puts the peaks on CeO2 rings.
    image = ring_frame(TILTED, (300, 320), get_calibrant("LaB6"))
    with pytest.raises(ValueError, match="could not confidently assign|no ellipses"):
        calibrate(image, "CeO2", wavelength_m=TILTED["wavelength"], pixel_size_m=1e-4,
                  row_order="as-stored")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(pixel_size_m=None), "give pixel_size_m"),
        (dict(pixel_size_m=None, detector="nonesuch"), "unknown detector 'nonesuch'"),
        (dict(wavelength_m=None), "give wavelength_m"),
        (dict(wavelength_m=-1.0), "wavelength must be positive"),
        (dict(mask=np.zeros((3, 3), bool)), "mask shape"),
    ],
    ids=["no_pixel", "unknown_detector", "no_wavelength", "negative_wavelength", "mask_shape"],
)
def test_one_call_argument_errors(kwargs, message):
    args = dict(wavelength_m=1e-10, pixel_size_m=1e-4)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        calibrate(np.zeros((10, 10)), "CeO2", **args)


@pytest.mark.parametrize("g", [TILTED, CORNER_ARCS], ids=["tilted", "corner-arcs"])
def test_ring_positions_lie_on_their_rings_up_to_the_frame_edge(g):
    # Noise-free rings measured at the true geometry: every sector's position
    # lies on its ring, also where a ring leaves the frame (a sector cut by
    # the edge weighs one flank only and would be pulled off the ring, by a
    # pixel or two). The profile fitted across each sector follows the pixel
    # grid's uneven sampling of a narrow ring, which leaves a centroid a
    # tenth of a pixel off: a few hundredths remain.
    cal = get_calibrant("CeO2")
    shape = (300, 320)
    tth, chi = _core.pixel_positions(g, shape)
    width = 0.8 * g["pixel1"] / g["distance"]
    image = np.full(shape, 20.0)
    for ring in cal.two_theta_rad(g["wavelength"]):
        if ring is not None and ring < 1.2:
            image += 300.0 * np.exp(-0.5 * ((tth - ring) / width) ** 2)
    masked = np.zeros(shape, dtype=bool)
    masked[:, 150:155] = True
    pts = _core.measure_rings(image, masked, g, cal.d_spacings)
    d1, d2, ks = pts["d1"], pts["d2"], pts["ring"]
    assert d1.size > 200 and len(set(ks.tolist())) >= 5
    ring_tth = np.array(cal.two_theta_rad(g["wavelength"]), dtype=object)[ks].astype(np.float64)
    at, _ = _core.positions_at(g, d1 + 0.5, d2 + 0.5)
    off_px = (at - ring_tth) / _core.radial_tolerance(1.0, g["pixel1"], g["distance"], ring_tth)
    assert np.max(np.abs(off_px)) < 0.05


@pytest.mark.parametrize("g", [TILTED, CORNER_ARCS], ids=["tilted", "corner-arcs"])
def test_largest_two_theta_of_a_frame_lies_on_its_outline(g):
    # The one-call lists rings up to this angle: every pixel corner of the
    # frame lies at or below it.
    shape = (30, 32)
    f1, f2 = np.meshgrid(np.arange(shape[0] + 1.0), np.arange(shape[1] + 1.0), indexing="ij")
    tth, _ = _core.positions_at(g, f1, f2)
    assert _core.largest_two_theta(g, shape) == np.max(tth)


def test_hot_pixels_take_a_mask_of_the_frame_shape():
    image = np.full((4, 5), 10.0)
    image[1, 2] = 1000.0
    image[3, 4] = 1000.0
    masked = np.zeros(image.shape, dtype=bool)
    masked[3, 4] = True
    hot = _core.hot_pixels(image, masked)
    assert hot.dtype == bool and hot.shape == image.shape
    assert np.argwhere(hot).tolist() == [[1, 2]]
    with pytest.raises(ValueError, match="image's shape"):
        _core.hot_pixels(image, masked.T)


@pytest.mark.parametrize("rots", [(0.0, 0.0, 0.0), (0.17, -0.1, 0.05), (-0.3, 0.2, 0.0)],
                         ids=["facing", "tilted", "steep"])
def test_two_theta_slope_matches_differences(rots):
    # Arc peaks are judged in pixels through the slope of 2θ: the analytic
    # gradient must match 2θ differenced over one pixel, PONI on and off the
    # frame, with the angle itself unchanged.
    g = {"pixel1": 172e-6, "pixel2": 150e-6, "distance": 0.2, "poni1": -0.02, "poni2": 0.08,
         "rot1": rots[0], "rot2": rots[1], "rot3": rots[2], "wavelength": 1e-10}
    f1, f2 = np.random.default_rng(5).uniform(-200.0, 1200.0, (2, 500))

    def tth(a, b):
        return _core.positions_at(g, a, b)[0]

    want = np.hypot(tth(f1 + 0.5, f2) - tth(f1 - 0.5, f2), tth(f1, f2 + 0.5) - tth(f1, f2 - 0.5))
    got_tth, got_slope = _core.two_theta_slope(g, f1, f2)
    assert np.array_equal(got_tth, tth(f1, f2))
    # The one-pixel difference departs from the gradient by (1 px / r)²
    # at r pixels from the beam centre.
    assert got_slope == pytest.approx(want, rel=2e-4)


@pytest.mark.parametrize(
    "image, peaks, method, message",
    [
        (np.zeros(10), np.zeros((0, 2)), "auto", "image must be two-dimensional"),
        (np.zeros((10, 10)), np.zeros((4, 3)), "auto", r"peaks must be an \(n, 2\) array"),
        (np.zeros((10, 10)), np.zeros((0, 2)), "nonesuch", "unknown method 'nonesuch'"),
    ],
    ids=["flat-image", "peak-columns", "unknown-method"],
)
def test_first_geometry_argument_errors(image, peaks, method, message):
    with pytest.raises(ValueError, match=message):
        _core.first_geometry(image, peaks, [3.1, 2.7], 1e-10, 1e-4, 1e-4, method=method)


@pytest.mark.parametrize("link_px", [0.0, -1.0, float("nan"), float("inf")], ids=["zero", "negative", "nan", "inf"])
def test_arcs_of_refuses_an_unusable_link(link_px):
    with pytest.raises(ValueError, match="link_px must be positive and finite"):
        _core.arcs_of(np.zeros((5, 5)), np.zeros((2, 2)), link_px=link_px)
