"""Radial units d_A and r_mm, patterns over azimuthal sectors and χ profiles, each against an
independent NumPy computation on small synthetic frames."""
import math

import h5py
import numpy as np
import pytest

import velquist
from velquist_tools import _core
from velquist_tools.cli import main
from velquist_tools.integrate import FrameIntegrator, Settings

from toolsdata import ring_image

TEN_EPS = 2.220446049250313e-15
PIXEL = 2.0 ** -13  # exact in binary, so that a pixel centre lies exactly on the PONI
# A flat detector facing the beam whose PONI is the centre of pixel (20, 30): 2θ = 0 there.
FLAT = {"pixel1": PIXEL, "pixel2": PIXEL, "distance": 0.05, "poni1": 20.5 * PIXEL, "poni2": 30.5 * PIXEL,
        "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10}
TILTED = dict(FLAT, rot1=0.02, rot2=-0.015, rot3=0.1, poni1=19.3 * PIXEL)
SHAPE = (40, 56)
CENTRE = (20, 30)
TABLE_METHODS = ["counting", "pixel_split", "supersampled"]


def frame(seed=0):
    return ring_image(SHAPE, seed=seed).astype(np.float64)


def numpy_radial(poni, unit):
    """The radial value of every pixel centre, from NumPy alone (NaN where undefined)."""
    rows, cols = np.indices(SHAPE)
    if unit == "r_mm" and poni["rot1"] == poni["rot2"] == poni["rot3"] == 0.0:
        # On a detector facing the beam, distance · tan 2θ is the distance from the PONI.
        return 1e3 * np.hypot((rows + 0.5) * poni["pixel1"] - poni["poni1"],
                              (cols + 0.5) * poni["pixel2"] - poni["poni2"])
    tth, _ = _core.pixel_positions(poni, SHAPE)
    if unit == "r_mm":
        return np.where(tth < math.pi / 2, 1e3 * poni["distance"] * np.tan(tth), np.nan)
    assert unit == "d_A"
    with np.errstate(divide="ignore"):
        return np.where(tth > 0, poni["wavelength"] * 1e10 / (2 * np.sin(tth / 2)), np.nan)


def numpy_chi():
    _, chi = _core.pixel_positions(TILTED, SHAPE)
    return chi


def numpy_bins(x, lo, step, n):
    """Bin of every finite value on the axis lo + i·step (the top value clamped into the last bin);
    -1 for NaN."""
    b = np.floor((x - lo) / step)
    return np.where(np.isnan(x), -1, np.clip(np.nan_to_num(b, nan=-1), 0, n - 1)).astype(int)


def by_bins(bins, values, n):
    ok = bins >= 0
    return np.bincount(bins[ok], values[ok], minlength=n)


@pytest.mark.parametrize("poni,unit", [(FLAT, "d_A"), (TILTED, "d_A"), (FLAT, "r_mm"), (TILTED, "r_mm")],
                         ids=["d-flat", "d-tilted", "r-flat", "r-tilted"])
def test_unit_bins_hold_the_pixels_numpy_puts_there(poni, unit):
    n = 17
    image = frame()
    integ = _core.Integrator(poni, unit=unit, method="counting")
    got = integ.integrate1d(image, n)
    ones = integ.integrate1d(np.ones(SHAPE), n)
    x = numpy_radial(poni, unit)
    lo, hi = np.nanmin(x), np.nanmax(x)
    step = ((hi + TEN_EPS) - lo) / n
    np.testing.assert_allclose(got["radial"], (np.arange(n) + 0.5) * step + lo, rtol=1e-12, atol=0)
    assert (np.diff(got["radial"]) > 0).all()  # bins ascend, d included
    bins = numpy_bins(x, lo, step, n)
    np.testing.assert_array_equal(got["count"], np.bincount(bins[bins >= 0], minlength=n))
    # counting: Σ I / Σ c over the bin's pixels; over the same bins of ones it gives the plain
    # mean (empty bins, far out on the d axis, are NaN on both sides)
    with np.errstate(invalid="ignore"):
        mean = by_bins(bins, image, n) / got["count"]
        np.testing.assert_allclose(got["intensity"] / ones["intensity"], mean, rtol=1e-12)


@pytest.mark.parametrize("method", TABLE_METHODS + ["histogram"])
@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
def test_the_pixel_at_two_theta_zero_has_no_d_spacing(method, cake):
    if cake and method == "histogram":
        pytest.skip("the histogram has no cakes")
    integ = _core.Integrator(FLAT, unit="d_A", method=method)
    image = frame()
    hot = image.copy()
    hot[CENTRE] = 1e12

    def run(img):
        return integ.integrate2d(img, 12, 4) if cake else integ.integrate1d(img, 12)

    a, b = run(image), run(hot)
    for key in ("radial", "intensity", "count"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    assert np.isfinite(a["radial"]).all()
    if method == "counting" and not cake:
        assert a["count"].sum() == SHAPE[0] * SHAPE[1] - 1


@pytest.mark.parametrize("unit", ["d_A", "r_mm"])
@pytest.mark.parametrize("method", ["pixel_split", "supersampled"])
def test_new_units_are_the_same_for_one_and_two_threads(unit, method):
    image = frame(3)
    results = []
    for threads in (1, 2):
        integ = _core.Integrator(TILTED, unit=unit, method=method, threads=threads, radial_range=None)
        results.append((integ.integrate1d(image, 23, errors=True), integ.integrate2d(image, 23, 5)))
    for a, b in zip(*results):
        for key in ("radial", "intensity", "count"):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def test_a_d_range_bounds_every_method_in_d():
    # 2 … 6 Å; pixel splitting conserves the pixels' area inside it
    for method in TABLE_METHODS + ["histogram"]:
        r = _core.Integrator(TILTED, unit="d_A", method=method, radial_range=(2.0, 6.0)).integrate1d(frame(), 8)
        assert r["radial"][0] > 2.0 and r["radial"][-1] < 6.0 and (np.diff(r["radial"]) > 0).all()
    x = numpy_radial(TILTED, "d_A")
    inside = ((x >= 2.0) & (x < 6.0 + TEN_EPS)).sum()
    got = _core.Integrator(TILTED, unit="d_A", method="counting", radial_range=(2.0, 6.0)).integrate1d(frame(), 8)
    assert got["count"].sum() == inside


def test_the_module_keeps_its_four_units_and_the_layer_takes_six():
    names = [u["name"] for u in _core.radial_units()]
    assert names == ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1", "d_A", "r_mm"]
    for name in ("d_A", "r_mm"):
        with pytest.raises(ValueError, match=r"^Unknown radial unit: " + name.lower().replace("^", r"\^")
                           + r"\. Valid options: 2th_rad, 2th_deg, q_A\^-1, q_nm\^-1$"):
            velquist.Integrator.from_poni_dict(FLAT, unit=name)
    assert _core.radial_unit("D_A")["nexus_units"] == "angstrom"
    assert _core.radial_unit("r_mm")["nexus_units"] == "mm"
    with pytest.raises(ValueError, match="Wavelength must be positive for d-spacing"):
        _core.Integrator(dict(FLAT, wavelength=0.0), unit="d_A").integrate1d(frame(), 4)
    with pytest.raises(ValueError, match="Distance must be positive for r_mm"):
        _core.radial_from_2theta([0.1], "r_mm")


# ---- sectors ----------------------------------------------------------------------------------

def numpy_sector_bins(lo_deg, hi_deg, n_bins):
    """Bins of the pixels whose centre lies in the sector (by χ, χ ± 360°), on the 2θ axis of
    the whole frame, from NumPy; -1 outside the sector."""
    tth, chi = _core.pixel_positions(TILTED, SHAPE)
    x = np.degrees(tth)
    lo, hi = x.min(), x.max()
    step = ((hi + TEN_EPS) - lo) / n_bins
    c = np.degrees(chi)
    inside = np.zeros(SHAPE, bool)
    for shift in (0.0, -360.0, 360.0):
        inside |= (c + shift >= lo_deg) & (c + shift < hi_deg)
    return np.where(inside, numpy_bins(x, lo, step, n_bins), -1)


@pytest.mark.parametrize("sector", [(-10.0, 10.0), (350.0, 370.0), (170.0, 190.0), (-190.0, -170.0),
                                    (30.0, 120.0)])
def test_a_sector_holds_the_pixels_numpy_puts_in_it(sector):
    # counting takes whole pixels by their centres: an independent count
    n = 14
    integ = _core.Integrator(TILTED, unit="2th_deg", method="counting")
    got = integ.integrate1d(frame(), n, azimuthal_range=_core.sector(*sector))
    bins = numpy_sector_bins(*sector, n)
    np.testing.assert_array_equal(got["count"], by_bins(bins, np.ones(SHAPE), n))
    assert got["count"].sum() > 0 and got["azimuthal"] is None and got["intensity"].shape == (n,)


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_sectors_a_turn_apart_are_one_sector_to_the_bit(method):
    integ = _core.Integrator(TILTED, method=method)
    a = integ.integrate1d(frame(), 20, errors=True, azimuthal_range=_core.sector(350, 370))
    b = integ.integrate1d(frame(), 20, errors=True, azimuthal_range=_core.sector(-10, 10))
    c = integ.integrate1d(frame(), 20, errors=True, azimuthal_range=_core.sector(-370, -350))
    for key in a:
        if a[key] is not None:
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
            np.testing.assert_array_equal(a[key], c[key], err_msg=key)
    assert _core.sector(350, 370) == (math.radians(-10), math.radians(10))


def one_pixel(index):
    image = np.zeros(SHAPE)
    image[index] = 1.0
    return image


@pytest.mark.parametrize("sector,q,inside", [((0, 90), (30, 40), 0.5), ((-90, 0), (10, 40), 0.5),
                                             ((-30, 60), (30, 40), 1.0), ((270, 360), (10, 40), 0.5),
                                             ((1, 90), (30, 40), None)])
def test_a_pixel_cut_by_a_sector_edge_counts_by_its_area_inside(sector, q, inside):
    # Pixel P = (20, 40) of FLAT lies on χ = 0, which cuts it into mirror halves; Q lies on
    # χ = ±45°, inside the sector. With one radial bin and only P and Q unmasked, a bin's mean
    # of the image e_P over that of e_Q is area_in(P) / area_in(Q): over the sector against over
    # the whole circle it gives the part of P inside the sector.
    p = (20, 40)
    integ = _core.Integrator(FLAT, method="pixel_split")
    mask = np.ones(SHAPE, bool)
    mask[p] = mask[q] = False
    integ.set_mask(mask)

    def ratio(azimuthal_range):
        a = integ.integrate1d(one_pixel(p), 1, azimuthal_range=azimuthal_range)["intensity"][0]
        b = integ.integrate1d(one_pixel(q), 1, azimuthal_range=azimuthal_range)["intensity"][0]
        return a / b

    part = ratio(_core.sector(*sector)) / ratio(None)
    if inside is None:  # an edge one degree off the pixel's middle: less than half, more than 0
        assert 0.0 < part < 0.5
    else:
        assert part == pytest.approx(inside, abs=1e-12)


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_a_sector_of_the_whole_circle_is_the_plain_pattern(method):
    integ = _core.Integrator(TILTED, method=method)
    whole = integ.integrate1d(frame(), 16, errors=True)
    full = integ.integrate1d(frame(), 16, errors=True, azimuthal_range=_core.sector(-180, 180))
    np.testing.assert_allclose(full["intensity"], whole["intensity"], rtol=1e-12)
    np.testing.assert_array_equal(full["radial"], whole["radial"])
    # Errors agree where no pixel is cut by the ±180° seam (the bins beyond the seam's reach);
    # the two pieces of a seam pixel enter a cake's variance as two parts.
    far = slice(10, None)
    np.testing.assert_allclose(full["errors"][far], whole["errors"][far], rtol=1e-12)


@pytest.mark.parametrize("method", ["pixel_split", "supersampled"])
def test_sectors_are_the_same_for_one_and_two_threads(method):
    out = [_core.Integrator(TILTED, method=method, threads=t).integrate1d(
        frame(2), 20, errors=True, azimuthal_range=_core.sector(170, 260)) for t in (1, 2)]
    for key in ("radial", "intensity", "errors", "count"):
        np.testing.assert_array_equal(out[0][key], out[1][key], err_msg=key)


def test_sectors_are_refused_where_they_cannot_be_served():
    with pytest.raises(ValueError, match="an azimuthal sector needs a table method"):
        _core.Integrator(TILTED, method="histogram").integrate1d(frame(), 4, azimuthal_range=(0.0, 1.0))
    for lo, hi in ((10, 10), (0, 361), (math.nan, 1)):
        with pytest.raises(ValueError, match="azimuthal_range must"):
            _core.sector(lo, hi)


def test_settings_serve_sector_patterns(write_poni):
    poni = write_poni(TILTED)
    fi = FrameIntegrator(poni, Settings(bins=20, azimuthal_range=(350, 370), row_order="as-stored"))
    r = fi.integrate(frame())
    want = _core.Integrator(TILTED).integrate1d(frame(), 20, azimuthal_range=_core.sector(-10, 10))
    np.testing.assert_array_equal(r.radial, want["radial"])
    np.testing.assert_array_equal(r.intensity, np.where(want["count"] == 0, np.nan, want["intensity"]))
    assert r.azimuthal is None


# ---- χ profiles -------------------------------------------------------------------------------

def test_a_one_bin_cake_over_a_radial_range_is_a_chi_profile():
    n_az, lo, hi = 12, 0.6, 1.2
    image = frame()
    integ = _core.Integrator(TILTED, method="counting", radial_range=(lo, hi))
    got = integ.integrate2d(image, 1, n_az)
    ones = integ.integrate2d(np.ones(SHAPE), 1, n_az)
    tth, chi = _core.pixel_positions(TILTED, SHAPE)
    x = np.degrees(tth)
    step = ((hi + TEN_EPS) - lo) / 1
    in_ring = (x >= lo) & ((x - lo) / step < 1)
    a0 = chi.min()
    da = ((chi.max() + TEN_EPS) - a0) / n_az
    az = np.clip(np.floor((chi - a0) / da), 0, n_az - 1).astype(int)
    bins = np.where(in_ring, az, -1)
    np.testing.assert_array_equal(got["count"][:, 0], by_bins(bins, np.ones(SHAPE), n_az))
    mean = by_bins(bins, image, n_az) / got["count"][:, 0]
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(got["intensity"][:, 0] / ones["intensity"][:, 0], mean, rtol=1e-12)
    assert got["count"].sum() == in_ring.sum() > 0


def test_the_command_writes_chi_profiles_with_a_chi_axis(tmp_path, write_poni):
    poni = write_poni(TILTED)
    np.save(tmp_path / "f.npy", frame().astype(np.int32))
    out = tmp_path / "chi.h5"
    assert main(["integrate", str(tmp_path / "f.npy"), "--poni", poni, "-o", str(out), "--chi-profile", "0.6",
                 "1.2", "--cake", "24", "--row-order", "as-stored", "-q"]) == 0
    want = FrameIntegrator(poni, Settings(bins=1, n_azimuthal=24, radial_range=(0.6, 1.2),
                                          row_order="as-stored")).integrate(frame())
    with h5py.File(out) as f:
        data = next(g for g in _groups(f) if g.attrs.get("NX_class") in ("NXdata", b"NXdata"))
        np.testing.assert_array_equal(data["intensity"][0], want.intensity)
        np.testing.assert_array_equal(data["azimuthal"][()], want.azimuthal)
        assert data["azimuthal"].attrs["units"] == "deg"
        assert data["intensity"].shape == (1, 24, 1)


def test_the_command_refuses_a_chi_profile_with_a_radial_range(tmp_path, write_poni, capsys):
    poni = write_poni(TILTED)
    np.save(tmp_path / "f.npy", frame())
    assert main(["integrate", str(tmp_path / "f.npy"), "--poni", poni, "-o", str(tmp_path / "c.h5"),
                 "--chi-profile", "0.6", "1.2", "--radial-range", "0", "1", "-q"]) == 2
    assert "drop --radial-range" in capsys.readouterr().err


def test_the_command_writes_d_spacing_sector_patterns(tmp_path, write_poni):
    poni = write_poni(TILTED)
    np.save(tmp_path / "f.npy", frame().astype(np.int32))
    out = tmp_path / "d.h5"
    assert main(["integrate", str(tmp_path / "f.npy"), "--poni", poni, "-o", str(out), "--unit", "d_A",
                 "--radial-range", "1", "8", "--azimuthal-range", "-45", "45", "--bins", "30", "-q"]) == 0
    want = FrameIntegrator(poni, Settings(bins=30, unit="d_A", radial_range=(1, 8),
                                          azimuthal_range=(-45, 45))).integrate(frame().astype(np.int32))
    with h5py.File(out) as f:
        data = next(g for g in _groups(f) if g.attrs.get("NX_class") in ("NXdata", b"NXdata"))
        assert data["radial"].attrs["units"] == "angstrom"
        assert data["radial"].attrs["long_name"] == "d (angstrom)"
        np.testing.assert_array_equal(data["radial"][()], want.radial)
        np.testing.assert_array_equal(data["intensity"][0], want.intensity)
    folder = tmp_path / "text"
    assert main(["integrate", str(tmp_path / "f.npy"), "--poni", poni, "-o", str(folder), "--unit", "r_mm",
                 "-q"]) == 0
    text = next(folder.iterdir()).read_text()
    assert "r_mm intensity" in text


def _groups(f):
    found = []
    f.visititems(lambda name, obj: found.append(obj) if isinstance(obj, h5py.Group) else None)
    return found
