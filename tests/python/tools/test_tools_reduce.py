"""Outlier rejection (reduce="median" / "sigma_clip"): against a NumPy computation over the
engine's own table rows, on a ring with spots, across threads, in the layer and the command."""
import fabio
import h5py
import numpy as np
import pytest

from velquist_tools import FrameIntegrator, Settings, _core
from velquist_tools.poni import read_poni

from toolsdata import one_line_error, ring_image
from toolsdata import velquist as run

BINS = 24
METHODS = ["counting", "pixel_split", "supersampled"]


# --- the NumPy computation --------------------------------------------------------------------

def _seq(a):
    """Σ a from left to right, as the engine sums a row (np.sum would sum pairwise)."""
    return np.cumsum(a)[-1] if len(a) else 0.0


def _usable(w, c, I, x):
    u = w * c
    fin = np.isfinite
    return (u > 0) & fin(u) & (w > 0) & fin(w) & (c > 0) & fin(c) & fin(I) & fin(x)


def _clip(x, wI, u, w, v, sigma, iterations):
    keep = np.arange(len(x))
    for rnd in range(iterations + 1):
        S, N = _seq(wI[keep]), _seq(u[keep])
        if rnd == iterations:
            break
        m = S / N
        d = x[keep] - m
        limit = sigma * np.sqrt(max(_seq(u[keep] * (d * d)) / N, 0.0))
        out = np.abs(d) > limit
        if not out.any() or out.all():
            break
        keep = keep[~out]
    return S / N, np.sqrt(max(_seq(v[keep]) / (N * N), 0.0)), _seq(w[keep]), len(keep)


def _median(x, u, w, v):
    N = _seq(u)
    error = np.sqrt(np.pi / 2) * np.sqrt(max(_seq(v) / (N * N), 0.0))
    order = np.argsort(x, kind="stable")
    C = np.cumsum(u[order])
    half = 0.5 * C[-1]
    k = int(np.nonzero(C >= half)[0][0])
    xs = x[order]
    value = 0.5 * (xs[k] + xs[k + 1]) if C[k] == half and k + 1 < len(x) else xs[k]
    return value, error, _seq(w), len(x)


def reference(table, image, mask, reduce, sigma=3.0, iterations=5):
    """Per bin (intensity, error, count, kept) from the table's rows, computed here."""
    values = image.astype(np.float64).ravel()
    masked = np.zeros(values.size, bool) if mask is None else mask.ravel().astype(bool)
    ptr, pixel, weight, corr = table["row_ptr"], table["pixel"], table["weight"], table["correction"]
    out = np.zeros((len(ptr) - 1, 4))
    for b in range(len(ptr) - 1):
        p, w = pixel[ptr[b]:ptr[b + 1]], weight[ptr[b]:ptr[b + 1]]
        p, w = p[~masked[p]], w[~masked[p]]
        I, c = values[p], corr[p]
        with np.errstate(divide="ignore", invalid="ignore"):
            x = I / c
        ok = _usable(w, c, I, x)
        if not ok.any():
            continue
        I, c, w, x = I[ok], c[ok], w[ok], x[ok]
        v = (w * w) * np.maximum(I, 0.0)
        if reduce == "median":
            out[b] = _median(x, w * c, w, v)
        else:
            out[b] = _clip(x, w * I, w * c, w, v, sigma, iterations)
    return out


def spotted(image, seed=1, share=0.03, factor=40.0):
    """The frame with a share of its pixels made hot (zingers, spots), and one NaN pixel."""
    rng = np.random.default_rng(seed)
    out = image.astype(np.float64)
    hot = rng.random(out.shape) < share
    out[hot] *= factor
    out[3, 5] = np.nan
    return out


@pytest.fixture
def poni(poni_file):
    return read_poni(poni_file)


# --- the definitions --------------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("reduce,sigma,iterations", [
    ("median", 3.0, 5), ("sigma_clip", 3.0, 5), ("sigma_clip", 1.5, 2), ("sigma_clip", 0.5, 50)])
@pytest.mark.parametrize("where", ["pattern", "sector", "cake"])
def test_matches_numpy_over_the_table_rows(poni, method, reduce, sigma, iterations, where):
    integ = _core.Integrator(poni, unit="2th_deg", method=method)
    mask = np.zeros(ring_image().shape, bool)
    mask[10:14, 20:40] = True
    integ.set_mask(mask)
    image = spotted(ring_image())
    kw = dict(reduce=reduce, clip_sigma=sigma, clip_iterations=iterations, errors=True)
    if where == "cake":
        got = integ.integrate2d(image, BINS, 4, **kw)
        table = integ.table_rows(image.shape, BINS, 4)
    else:
        sector = _core.sector(-100.0, 60.0) if where == "sector" else None
        got = integ.integrate1d(image, BINS, azimuthal_range=sector, **kw)
        table = integ.table_rows(image.shape, BINS, 1 if sector else None, azimuthal_range=sector)
    want = reference(table, image, mask, reduce, sigma, iterations)
    assert got["kept"].sum() > 0
    for i, key in enumerate(("intensity", "errors", "count", "kept")):
        np.testing.assert_array_equal(got[key].ravel(), want[:, i], err_msg=key)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kw", [dict(clip_iterations=0), dict(clip_sigma=1e300)],
                         ids=["no-rounds", "nothing-far"])
def test_sigma_clip_that_discards_nothing_is_the_mean_to_the_bit(poni, method, kw):
    integ = _core.Integrator(poni, unit="2th_deg", method=method, polarization=0.9)
    image = ring_image().astype(np.float64)
    mean = integ.integrate1d(image, BINS, errors=True)
    clipped = integ.integrate1d(image, BINS, errors=True, reduce="sigma_clip", **kw)
    for key in ("intensity", "errors"):
        np.testing.assert_array_equal(clipped[key], mean[key], err_msg=key)
    assert mean["kept"] is None
    # Every pixel of a bin kept: the weight of them all, as the mean counts it.
    np.testing.assert_allclose(clipped["count"], mean["count"], rtol=1e-12)


def test_median_of_equal_weights_is_the_ordinary_median():
    # A counting table and a flat correction at the detector's centre make every weight
    # (almost) equal; the engine's rule must then pick np.median's value, middle pair included.
    x = np.array([5.0, 1.0, 4.0, 2.0])
    u = np.ones(4)
    assert _median(x, u, u, u)[0] == np.median(x)
    assert _median(x[:3], u[:3], u[:3], u[:3])[0] == np.median(x[:3])


# --- what it is for ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_spots_and_zingers_leave_the_clipped_and_median_patterns_of_a_ring(poni, method):
    shape = (120, 140)
    p = dict(poni, poni1=0.006, poni2=0.007)
    tth, _ = _core.pixel_positions(p, shape)
    deg = np.degrees(tth)
    rng = np.random.default_rng(7)
    clean = 100.0 + 900.0 * np.exp(-0.5 * ((deg - 3.0) / 0.6) ** 2)
    clean *= 1.0 + 0.01 * rng.standard_normal(shape)
    spots = clean.copy()
    hot = rng.random(shape) < 0.02  # zingers and hot pixels
    spots[hot] *= 30.0
    for r, c in rng.integers(5, 115, (12, 2)):  # single-crystal spots, 3×3 each
        spots[r - 1:r + 2, c - 1:c + 2] += 20000.0
    integ = _core.Integrator(p, unit="2th_deg", method=method, radial_range=(0.5, 5.0))
    # Bins narrow against the ring, so that within a bin the median of the clean values
    # is their mean to well under 1 %.
    truth = integ.integrate1d(clean, 80)["intensity"]
    mean = integ.integrate1d(spots, 80)["intensity"]
    assert np.max(np.abs(mean / truth - 1)) > 0.10
    for reduce in ("sigma_clip", "median"):
        got = integ.integrate1d(spots, 80, reduce=reduce)
        assert np.max(np.abs(got["intensity"] / truth - 1)) < 0.01, reduce
        assert (got["kept"] > 0).all()


# --- determinism ------------------------------------------------------------------------------

@pytest.mark.parametrize("reduce", ["median", "sigma_clip"])
def test_same_bits_for_any_thread_count_and_in_a_series(poni, reduce):
    frames = [spotted(ring_image(seed=s), seed=s) for s in range(3)]
    runs = []
    for threads in (1, 2, 3, None):
        integ = _core.Integrator(poni, unit="2th_deg", threads=threads)
        runs.append(integ.integrate1d_many(frames, BINS, errors=True, reduce=reduce))
        alone = integ.integrate1d(frames[1], BINS, errors=True, reduce=reduce)
        for key in ("intensity", "errors", "count", "kept"):
            np.testing.assert_array_equal(alone[key], runs[-1][1][key])
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            for key in ("intensity", "errors", "count", "kept"):
                np.testing.assert_array_equal(a[key], b[key], err_msg=key)


@pytest.mark.parametrize("reduce", ["median", "sigma_clip"])
def test_frames_of_a_series_and_after_a_mask_change_match_numpy(poni, reduce):
    # The bins' pixels are regrouped once for a series: every later frame reads its own
    # values through them, and a new mask regroups.
    integ = _core.Integrator(poni, unit="2th_deg", method="pixel_split")
    shape = ring_image().shape
    masks = [None, np.zeros(shape, bool)]
    masks[1][5:9, 12:30] = True
    table = integ.table_rows(shape, BINS)
    for mask in masks:
        integ.set_mask(mask)
        for seed in range(3):
            image = spotted(ring_image(seed=seed), seed=seed)
            got = integ.integrate1d(image, BINS, errors=True, reduce=reduce)
            want = reference(table, image, mask, reduce)
            for i, key in enumerate(("intensity", "errors", "count", "kept")):
                np.testing.assert_array_equal(got[key], want[:, i], err_msg=f"{key}, frame {seed}")


@pytest.mark.parametrize("reduce", ["median", "sigma_clip"])
def test_a_large_frame_read_in_several_groups_of_bins_matches_numpy(poni, reduce):
    # Bins of thousands of pixels each, more entries than one group of bins holds, and the
    # last bins' pixels shared with the first ones of the next group.
    integ = _core.Integrator(poni, unit="2th_deg", method="pixel_split")
    image = spotted(ring_image(shape=(320, 340)))
    got = integ.integrate1d(image, 20, errors=True, reduce=reduce)
    table = integ.table_rows(image.shape, 20)
    assert np.diff(table["row_ptr"]).max() > 5000 and len(table["pixel"]) > 3 * 2 ** 15
    want = reference(table, image, None, reduce)
    for i, key in enumerate(("intensity", "errors", "count", "kept")):
        np.testing.assert_array_equal(got[key], want[:, i], err_msg=key)


# --- with the corrections and detector types ---------------------------------------------------

@pytest.mark.parametrize("reduce", ["median", "sigma_clip"])
def test_reductions_take_dark_flat_monitor_and_detector_types(poni, reduce):
    # A dark is subtracted as values are read, a flat folds into the correction and a
    # monitor divides: the bits of reducing R − D by hand, of the plain integrator's
    # corrections, and of float64 frames.
    raw = [np.nan_to_num(np.round(spotted(ring_image(seed=s), seed=s))).clip(0, 60000) for s in range(3)]
    dark = np.full(raw[0].shape, 3.0)
    kw = dict(errors=True, reduce=reduce)

    def run(frames, monitors=None, **corrections):
        integ = _core.Integrator(poni, unit="2th_deg")
        integ.set_corrections(**corrections)
        return integ.integrate1d_many(frames, BINS, monitors=monitors, **kw)

    by_hand = run([f - dark for f in raw])
    with_dark = run(raw, dark=dark)
    as_uint16 = run([f.astype(np.uint16) for f in raw], dark=dark)
    halved = run(raw, monitors=[2.0, 2.0, 2.0], dark=dark)
    for a, b, c, h in zip(by_hand, with_dark, as_uint16, halved):
        np.testing.assert_array_equal(a["intensity"], b["intensity"])
        np.testing.assert_array_equal(b["intensity"], c["intensity"])
        np.testing.assert_array_equal(b["errors"], c["errors"])
        np.testing.assert_array_equal(b["kept"], c["kept"])
        np.testing.assert_array_equal(h["intensity"], b["intensity"] / 2.0)
    # the errors come from the raw counts, not from R − D
    assert not np.array_equal(by_hand[0]["errors"], with_dark[0]["errors"])
    with pytest.raises(ValueError, match="not the azimuthal error model"):
        Settings(reduce=reduce, error_model="azimuthal")


# --- refusals ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kw,message", [
    (dict(reduce="trimmed"), "Unknown reduction: trimmed (mean, median or sigma_clip)"),
    (dict(reduce="sigma_clip", clip_sigma=0.0), "clip_sigma must be a positive finite number"),
    (dict(reduce="sigma_clip", clip_sigma=float("nan")), "clip_sigma must be a positive finite number"),
    (dict(reduce="sigma_clip", clip_iterations=-1), "clip_iterations must be a non-negative integer"),
])
def test_bad_reductions_are_refused(poni, kw, message):
    integ = _core.Integrator(poni)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        integ.integrate1d(ring_image(), BINS, **kw)
    with pytest.raises(ValueError, match=message.split(" (")[0]):
        Settings(**kw)


def test_the_histogram_has_no_rows_to_reduce(poni, poni_file):
    message = "median and sigma clipping need a table method"
    with pytest.raises(ValueError, match=message):
        _core.Integrator(poni, method="histogram").integrate1d(ring_image(), BINS, reduce="median")
    with pytest.raises(ValueError, match=message):
        Settings(method="histogram", reduce="sigma_clip")
    assert Settings(method="histogram").reduce == "mean"
    assert Settings(reduce="Median").reduce == "median"


# --- the layer and the command ----------------------------------------------------------------

def test_frame_integrator_carries_kept_and_marks_empty_bins(poni_file):
    image = spotted(ring_image())
    fi = FrameIntegrator(poni_file, bins=BINS, reduce="sigma_clip", errors=True, radial_range=(0.0, 4.0))
    r = fi.integrate(image)
    empty = r.kept == 0
    assert empty.any() and not empty.all()
    assert np.isnan(r.intensity[empty]).all() and np.isfinite(r.intensity[~empty]).all()
    assert FrameIntegrator(poni_file, bins=BINS).integrate(image).kept is None
    series = [fr.result for fr in fi.series([image, image])]
    np.testing.assert_array_equal(series[1].intensity, r.intensity)


def test_command_reduce_options_reach_the_nexus_file(tmp_path, poni_file):
    folder = tmp_path / "scan"
    folder.mkdir()
    for i in range(2):
        fabio.cbfimage.CbfImage(data=ring_image(seed=i)).write(str(folder / f"img_{i}.cbf"))
    out = tmp_path / "o.h5"
    p = run("integrate", "--poni", poni_file, "--bins", BINS, "--reduce", "sigma_clip",
            "--clip-sigma", "2.5", "--clip-iterations", "3", "-q", "-o", out, folder)
    assert p.returncode == 0, p.stderr
    fi = FrameIntegrator(poni_file, bins=BINS, reduce="sigma_clip", clip_sigma=2.5, clip_iterations=3)
    want = fi.integrate(fabio.open(str(folder / "img_1.cbf")).data)
    with h5py.File(out, "r") as f:
        np.testing.assert_array_equal(f["entry/data/intensity"][1], want.intensity)
        np.testing.assert_array_equal(f["entry/data/kept"][1], want.kept)
        assert f["entry/process/reduce"].asstr()[()] == "sigma_clip"
        assert f["entry/process/clip_sigma"][()] == 2.5
    p = run("integrate", "--poni", poni_file, "--reduce", "mode", "-o", tmp_path / "x.h5", folder)
    one_line_error(p, "Unknown reduction: mode")
