"""Dark, flat, monitor and the error models, each against an independent NumPy computation on
small synthetic frames (to 1e-12: the sums run in another order), and the relations that hold
to the bit for every method."""
import hashlib

import h5py
import numpy as np
import pytest
import tifffile

from velquist_tools import _core
from velquist_tools.cli import main
from velquist_tools.integrate import FrameIntegrator, Settings

from toolsdata import ring_image

PIXEL = 2.0 ** -13
FLAT_GEOMETRY = {"pixel1": PIXEL, "pixel2": PIXEL, "distance": 0.05, "poni1": 20.5 * PIXEL,
                 "poni2": 30.5 * PIXEL, "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10}
SHAPE = (40, 56)
TEN_EPS = 2.220446049250313e-15
N_BINS = 15
RTOL = 1e-12  # the engine and NumPy add the same terms in different orders


def frame(seed=0):
    return ring_image(SHAPE, seed=seed).astype(np.float64)


def dark_stack(n=4):
    rng = np.random.default_rng(7)
    return 30.0 + rng.normal(0.0, 3.0, (n,) + SHAPE)


def flat_field():
    rng = np.random.default_rng(8)
    f = 0.8 + 0.4 * rng.random(SHAPE)
    f[3, 4], f[10, 11], f[20, 40] = 0.0, -1.0, np.nan  # left out
    return f


def user_variance():
    return 5.0 + np.random.default_rng(9).random(SHAPE) * 50.0


def numpy_pattern(image, dark=None, dark_var=None, flat=None, monitor=1.0, variance=None,
                  azimuthal=False):
    """A counting pattern in 2θ (rad) by the definitions, from NumPy alone: pixels binned by
    their centre, Σ (R − D) / (Σ c·F · m), errors sqrt(Σ var) / (Σ c·F · m)."""
    tth, _ = _core.pixel_positions(FLAT_GEOMETRY, SHAPE)
    lo, hi = tth.min(), tth.max()
    step = ((hi + TEN_EPS) - lo) / N_BINS
    bins = np.clip(np.floor((tth - lo) / step), 0, N_BINS - 1).astype(int)
    rows, cols = np.indices(SHAPE)
    d = FLAT_GEOMETRY["distance"]
    d1 = (rows + 0.5) * PIXEL - FLAT_GEOMETRY["poni1"]
    d2 = (cols + 0.5) * PIXEL - FLAT_GEOMETRY["poni2"]
    c = (d / np.sqrt(d * d + d1 * d1 + d2 * d2)) ** 3  # solid angle, no polarization
    F = np.ones(SHAPE) if flat is None else flat
    keep = np.isfinite(F) & (F > 0)
    x = image - (0.0 if dark is None else dark)
    cf = np.where(keep, c * F, 0.0)

    def per_bin(v):
        return np.bincount(bins[keep], v[keep], minlength=N_BINS)

    S, N = per_bin(x), per_bin(cf)
    mean = S / N
    if variance is not None:
        var = variance
    elif azimuthal:
        var = (x - cf * mean[bins]) ** 2
    else:
        var = np.maximum(image, 0.0) + (0.0 if dark_var is None else dark_var)
    return mean / monitor, np.sqrt(per_bin(var)) / (N * monitor)


CASES = {
    "dark": (dict(dark="one"), dict(dark="one")),
    "dark_stack": (dict(dark="stack"), dict(dark="stack", dark_var=True)),
    "flat": (dict(flat=True), dict(flat=True)),
    "monitor": (dict(monitor=2.5e4), dict(monitor=2.5e4)),
    "variance": (dict(variance=True), dict(variance=True)),
    "azimuthal": (dict(error_model="azimuthal"), dict(azimuthal=True)),
    "all_poisson": (dict(dark="stack", flat=True, monitor=3.0),
                    dict(dark="stack", dark_var=True, flat=True, monitor=3.0)),
    "all_azimuthal": (dict(dark="stack", flat=True, monitor=3.0, error_model="azimuthal"),
                      dict(dark="stack", flat=True, monitor=3.0, azimuthal=True)),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_each_definition_matches_numpy(case):
    given, expect = CASES[case]
    stack = dark_stack()
    inputs = {"one": stack[0], "stack": stack}
    settings = dict(unit="2th_rad", method="counting", bins=N_BINS, errors=True,
                    row_order="as-stored", mask_negative=False)
    for key in ("dark",):
        if key in given:
            settings[key] = inputs[given[key]]
    if given.get("flat"):
        settings["flat"] = flat_field()
    if given.get("variance"):
        settings["variance"] = user_variance()
    if "error_model" in given:
        settings["error_model"] = given["error_model"]
    image = frame()
    got = FrameIntegrator(FLAT_GEOMETRY, **settings).integrate(image, monitor=given.get("monitor"))

    dark = None if "dark" not in expect else inputs[expect["dark"]]
    if dark is not None and dark.ndim == 3:
        dark_var = stack.var(axis=0, ddof=1) / len(stack) if expect.get("dark_var") else None
        dark = stack.mean(axis=0)
    else:
        dark_var = None
    intensity, errors = numpy_pattern(
        image, dark=dark, dark_var=dark_var, flat=flat_field() if expect.get("flat") else None,
        monitor=expect.get("monitor", 1.0), variance=user_variance() if expect.get("variance") else None,
        azimuthal=expect.get("azimuthal", False))
    np.testing.assert_allclose(got.intensity, intensity, rtol=RTOL, atol=0)
    np.testing.assert_allclose(got.errors, errors, rtol=RTOL, atol=0)
    assert got.monitor == given.get("monitor")


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled", "histogram"])
@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
def test_relations_that_hold_to_the_bit(method, cake):
    if cake and method == "histogram":
        pytest.skip("the histogram has no cakes")
    image = frame(1)
    kw = dict(method=method, bins=12, n_azimuthal=5 if cake else None, errors=True, mask_negative=False)

    def run(img=image, monitor=None, **extra):
        return FrameIntegrator(FLAT_GEOMETRY, **kw, **extra).integrate(img, monitor=monitor)

    plain = run()
    # a flat of 2 and a monitor of 4 divide by powers of two: exact
    for r, k in ((run(flat=np.full(SHAPE, 2.0)), 2.0), (run(monitor=4.0), 4.0)):
        np.testing.assert_array_equal(r.intensity, plain.intensity / k)
        np.testing.assert_array_equal(r.errors, plain.errors / k)
    if method == "histogram":
        return
    # the dark is subtracted from each value as it is read: R − D to the bit
    dark = dark_stack(1)[0]
    np.testing.assert_array_equal(run(dark=dark).intensity, run(image - dark).intensity)
    # a variance array equal to the Poisson one gives the Poisson errors
    np.testing.assert_array_equal(run(variance=np.maximum(image, 0.0)).errors, plain.errors)


@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.uint32, np.float32])
@pytest.mark.parametrize("model", ["poisson", "azimuthal"])
def test_detector_types_with_corrections_give_the_bits_of_float64(dtype, model):
    # Frames are read in their own type while the dark is subtracted in the same pass:
    # the sums must be those of the frames converted to float64 first.
    images = [np.round(frame(s)).astype(dtype) for s in range(3)]
    kw = dict(method="pixel_split", bins=20, dark=dark_stack(), flat=flat_field(),
              error_model=model, mask_negative=False)
    native = [fr.result for fr in FrameIntegrator(FLAT_GEOMETRY, workers=3, **kw).series(
        images, monitor=[1.0, 2.0, 3.0])]
    wide = [fr.result for fr in FrameIntegrator(FLAT_GEOMETRY, workers=3, **kw).series(
        [im.astype(np.float64) for im in images], monitor=[1.0, 2.0, 3.0])]
    for a, b in zip(native, wide):
        np.testing.assert_array_equal(a.intensity, b.intensity)
        np.testing.assert_array_equal(a.errors, b.errors)


def test_without_corrections_the_results_are_the_engines_plain_ones():
    image = frame(2)
    fi = FrameIntegrator(FLAT_GEOMETRY, bins=20, errors=True, mask_negative=False, row_order="as-stored")
    ref = _core.Integrator(FLAT_GEOMETRY, unit="2th_deg").integrate1d(image, 20, errors=True)
    r = fi.integrate(image)
    np.testing.assert_array_equal(r.intensity, ref["intensity"])
    np.testing.assert_array_equal(r.errors, ref["errors"])


@pytest.mark.parametrize("method", ["pixel_split", "supersampled"])
def test_same_bits_for_any_thread_and_worker_count(method):
    images = [frame(s) for s in range(5)]
    kw = dict(method=method, bins=30, dark=dark_stack(), flat=flat_field(), mask_negative=False)
    out = []
    for threads, workers, model in ((1, 1, "poisson"), (2, 3, "poisson"), (1, 1, "azimuthal"),
                                    (2, 4, "azimuthal")):
        fi = FrameIntegrator(FLAT_GEOMETRY, threads=threads, workers=workers, error_model=model, **kw)
        out.append([fr.result for fr in fi.series(images, monitor=[1.0, 2.0, 3.0, 4.0, 5.0])])
    for a, b in ((out[0], out[1]), (out[2], out[3])):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x.intensity, y.intensity)
            np.testing.assert_array_equal(x.errors, y.errors)
    # the azimuthal model differs from the Poisson one
    assert not np.allclose(out[0][0].errors, out[2][0].errors, equal_nan=True)


def test_dark_and_flat_follow_the_frames_row_order(tmp_path):
    # A dark equal to the frame, as array or file, leaves nothing in any row order.
    image = ring_image(SHAPE)
    path = str(tmp_path / "frame.tif")
    tifffile.imwrite(path, image)
    for order in ("flipped", "as-stored"):
        for dark in (image, path):
            fi = FrameIntegrator(FLAT_GEOMETRY, bins=10, dark=dark, flat=path, row_order=order)
            for r in (fi.integrate(image), next(iter(fi.series(path))).result):
                assert np.nanmax(np.abs(r.intensity)) == 0.0


@pytest.mark.parametrize("name", ["dark", "flat", "variance"])
def test_a_wrong_shape_is_a_one_line_error(name):
    fi = FrameIntegrator(FLAT_GEOMETRY, bins=10, **{name: np.ones((SHAPE[0], SHAPE[1] + 1))})
    with pytest.raises(ValueError, match=rf"^{name} shape \(40, 57\) does not match the frame shape "
                                         rf"\(40, 56\)$"):
        fi.integrate(frame())
    fr = next(iter(fi.series([frame()])))
    assert not fr.ok and "does not match the frame shape" in fr.error


@pytest.mark.parametrize("kwargs,message", [
    (dict(variance=np.ones(SHAPE), error_model="azimuthal"), "exclude each other"),
    (dict(method="histogram", dark=np.ones(SHAPE)), "need a table method"),
    (dict(method="histogram", error_model="azimuthal"), "need a table method"),
    (dict(error_model="sigma"), "error_model must be"),
], ids=["variance_azimuthal", "histogram_dark", "histogram_azimuthal", "unknown_model"])
def test_settings_refuse_what_cannot_be_done(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Settings(**kwargs)


def test_an_error_model_asks_for_errors_and_a_dark_stack_is_averaged():
    assert Settings(error_model="azimuthal").errors and Settings(variance=np.ones(SHAPE)).errors
    s = _core.DarkStack()
    for f in dark_stack():
        s.add(f)
    np.testing.assert_allclose(s.mean(), dark_stack().mean(axis=0), rtol=RTOL)
    np.testing.assert_allclose(s.variance_of_mean(), dark_stack().var(axis=0, ddof=1) / 4, rtol=1e-10)


# ---- monitors ---------------------------------------------------------------------------------

@pytest.mark.parametrize("bad", [0.0, -2.0, np.nan, np.inf])
def test_a_bad_monitor_fails_its_frame_only(bad):
    images = [frame(s) for s in range(4)]
    fi = FrameIntegrator(FLAT_GEOMETRY, bins=10)
    plain = [fr.result for fr in fi.series(images)]
    got = list(fi.series(images, monitor=[2.0, bad, 2.0, 2.0]))
    assert [fr.ok for fr in got] == [True, False, True, True]
    assert got[1].error.startswith("monitor must be a positive finite number, not ")
    assert got[1].monitor == bad or np.isnan(got[1].monitor)
    for fr, ref in zip(got[::2], plain[::2]):
        np.testing.assert_array_equal(fr.result.intensity, ref.intensity / 2.0)
    with pytest.raises(ValueError, match="^monitor must be a positive finite number"):
        fi.integrate(images[0], monitor=bad)


def test_monitors_from_a_number_a_sequence_and_an_hdf5_dataset(tmp_path):
    images = [frame(s) for s in range(3)]
    path = str(tmp_path / "scan.h5")
    with h5py.File(path, "w") as f:
        f["entry/monitor"] = [4.0, 8.0, 16.0]
        f["entry/data/data"] = np.stack(images)
    fi = FrameIntegrator(FLAT_GEOMETRY, bins=10)
    plain = [fr.result.intensity for fr in fi.series(images)]
    for given, values in ((2.0, [2.0] * 3), ("2", [2.0] * 3), ([4.0, 8.0, 16.0], [4.0, 8.0, 16.0]),
                         (f"{path}::/entry/monitor", [4.0, 8.0, 16.0])):
        got = list(fi.series(images, monitor=given))
        assert [fr.monitor for fr in got] == values
        for fr, ref, m in zip(got, plain, values):
            np.testing.assert_array_equal(fr.result.intensity, ref / m)
    # the range of a stack takes the same range of its monitor
    ranged = list(fi.series(f"{path}::/entry/data/data", frames=slice(1, 3), monitor=f"{path}::/entry/monitor"))
    assert [fr.monitor for fr in ranged] == [8.0, 16.0]
    for fr, ref in zip(ranged, plain[1:]):
        np.testing.assert_allclose(fr.result.intensity, ref / fr.monitor, rtol=RTOL)
    short = list(fi.series(images, monitor=[1.0, 2.0]))
    assert [fr.ok for fr in short] == [True, True, False]
    assert short[2].error == "no monitor value for frame 3: the monitor holds 2"
    with pytest.raises(ValueError, match="cannot read the monitor"):
        fi.series(images, monitor=f"{path}::/entry/missing")


# ---- command and NeXus provenance --------------------------------------------------------------

def test_the_command_records_dark_flat_monitor_and_error_model(tmp_path, write_poni):
    poni = write_poni(FLAT_GEOMETRY)
    scan = str(tmp_path / "scan.h5")
    images = np.stack([ring_image(SHAPE, seed=s) for s in range(3)])
    with h5py.File(scan, "w") as f:
        f["entry/data/data"] = images
        f["entry/monitor"] = [1.0e4, 2.0e4, 4.0e4]
    dark_path = str(tmp_path / "darks.h5")
    with h5py.File(dark_path, "w") as f:
        f["entry/data/data"] = dark_stack(3)
    flat = np.full(SHAPE, 1.25)
    flat_path = str(tmp_path / "flat.tif")
    tifffile.imwrite(flat_path, flat)
    mask_path = str(tmp_path / "mask.tif")
    mask = np.zeros(SHAPE, np.uint8)
    mask[:3, :5] = 1
    tifffile.imwrite(mask_path, mask)
    out = str(tmp_path / "out.h5")
    assert main(["integrate", scan, "--poni", poni, "-o", out, "--bins", "12", "--dark", dark_path,
                 "--flat", flat_path, "--monitor", f"{scan}::/entry/monitor", "--errors",
                 "--mask", mask_path, "-q"]) == 0
    fi = FrameIntegrator(poni, bins=12, dark=dark_path, flat=flat_path, errors=True, mask=mask_path)
    expected = [fr.result for fr in fi.series(scan, monitor=[1.0e4, 2.0e4, 4.0e4])]
    with h5py.File(out, "r") as f:
        process = f["entry/process"]
        digest = hashlib.sha256(open(dark_path, "rb").read()).hexdigest()
        assert process["dark/sha256"][0].decode() == digest
        assert process["dark/frames"][()] == 3
        assert process["flat/sha256"][0].decode() == hashlib.sha256(open(flat_path, "rb").read()).hexdigest()
        assert process["mask/sha256"][0].decode() == hashlib.sha256(open(mask_path, "rb").read()).hexdigest()
        assert process["error_model"][()].decode() == "poisson"
        np.testing.assert_array_equal(process["monitor"][()], [1.0e4, 2.0e4, 4.0e4])
        assert f["entry/data/intensity"].attrs["units"] == "counts/monitor"
        for i, r in enumerate(expected):
            np.testing.assert_array_equal(f["entry/data/intensity"][i], r.intensity)
            np.testing.assert_array_equal(f["entry/data/errors"][i], r.errors)


def test_nexus_records_an_arrays_digest_and_plain_counts(tmp_path):
    from velquist_tools.corrections import array_digest
    from velquist_tools.writers import open_writer

    dark = dark_stack(2)
    settings = Settings(bins=8, dark=dark, error_model="azimuthal")
    fi = FrameIntegrator(FLAT_GEOMETRY, settings)
    out = str(tmp_path / "a.h5")
    with open_writer(out, fi.poni, fi.settings, provenance=fi.provenance) as w:
        for fr in fi.series([frame()]):
            w.add(fr)
    with h5py.File(out, "r") as f:
        assert f["entry/process/dark/sha256"][()].decode() == array_digest(dark)
        assert f["entry/process/dark/source"][()].decode() == "array"
        assert f["entry/process/error_model"][()].decode() == "azimuthal"
        assert "monitor" not in f["entry/process"]
        assert f["entry/data/intensity"].attrs["units"] == "counts"


@pytest.mark.parametrize("args,fragment", [
    (["--monitor", "nothere.h5::/m"], "cannot read the monitor"),
    (["--dark", "nothere.tif"], "dark"),
    (["--error-model", "azimuthal", "--method", "histogram"], "need a table method"),
    (["--monitor", "nan"], "monitor must be a positive finite number"),
    (["--monitor", "0"], "monitor must be a positive finite number"),
], ids=["monitor_file", "dark_file", "histogram_azimuthal", "monitor_nan", "monitor_zero"])
def test_command_errors_are_one_line(tmp_path, write_poni, capsys, args, fragment):
    poni = write_poni(FLAT_GEOMETRY)
    path = str(tmp_path / "f.tif")
    tifffile.imwrite(path, ring_image(SHAPE))
    out = tmp_path / "o.h5"
    code = main(["integrate", path, "--poni", poni, "-o", str(out), "-q"] + args)
    err = capsys.readouterr().err.strip().splitlines()
    assert code == 2 and len(err) == 1 and fragment in err[0], err
    assert not out.exists()


def test_changed_corrections_are_never_served_from_an_earlier_series():
    # The engine keeps per-series sums (c·F, the dark's variance per bin): a changed input
    # must give the results of a fresh integrator, to the bit.
    image = frame(4)
    stack = dark_stack()
    sets = [dict(dark=stack[0], dark_variance=stack[1] ** 2, flat=flat_field()),
            dict(dark=stack[0], dark_variance=stack[2] ** 2, flat=flat_field() * 1.5),
            dict(dark=stack[0])]
    kept = _core.Integrator(FLAT_GEOMETRY, method="pixel_split")
    for corrections in sets:
        kept.set_corrections(**corrections)
        fresh = _core.Integrator(FLAT_GEOMETRY, method="pixel_split")
        fresh.set_corrections(**corrections)
        a, b = kept.integrate1d(image, 25, errors=True), fresh.integrate1d(image, 25, errors=True)
        for key in ("intensity", "errors", "count"):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
