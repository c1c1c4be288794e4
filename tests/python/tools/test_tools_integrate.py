"""Integration through the layer: the same numbers as the engine, in the right row order."""
import re

import fabio
import h5py
import numpy as np
import pytest
import tifffile

import velquist
from velquist_tools.frames import read_frame
from velquist_tools.integrate import FrameIntegrator, Settings, integrate, integrate_series
from velquist_tools.poni import load_poni, read_poni

from toolsdata import ring_image

BINS = 64


def engine(poni_file, image, mask=None, unit="2th_deg", **kw):
    """The module called directly, as a user would."""
    integ = velquist.Integrator.from_poni_dict(read_poni(poni_file), unit=unit)
    if mask is not None:
        integ.set_mask(mask)
    return np.asarray(integ.integrate1d(image, BINS, **kw).intensity)


def assert_engine_values(got, raw):
    """The layer's values are the engine's, except empty bins: NaN here, 0 there."""
    empty = np.isnan(got)
    assert (raw[empty] == 0).all()
    np.testing.assert_array_equal(got[~empty], raw[~empty])


def test_poni_reader_matches_the_module(poni_file, small_detector):
    assert read_poni(poni_file) == pytest.approx(small_detector, rel=0, abs=0)
    assert load_poni(small_detector) == read_poni(poni_file)


def test_tiff_path_and_layer_frame_integrate_identically(tmp_path, poni_file):
    path = str(tmp_path / "f.tif")
    tifffile.imwrite(path, ring_image().astype(np.uint16))
    direct = engine(poni_file, path)  # the module loads the TIFF itself
    layer = FrameIntegrator(poni_file, bins=BINS).integrate(read_frame(path))
    np.testing.assert_array_equal(layer.intensity, direct)
    as_stored = FrameIntegrator(poni_file, bins=BINS, row_order="as-stored")
    assert not np.array_equal(as_stored.integrate(read_frame(path, "as-stored")).intensity, direct)


def _write_cbf(path, image):
    fabio.cbfimage.CbfImage(data=image.astype(np.int32)).write(path)
    return path


def _write_h5(path, image):
    with h5py.File(path, "w") as f:
        f.create_dataset("entry/data/data", data=image[None].astype(np.int32), compression="gzip")
    return path + "::/entry/data/data"


@pytest.mark.parametrize("write", [_write_cbf, _write_h5], ids=["cbf", "hdf5"])
def test_other_formats_match_the_same_values_written_as_tiff(tmp_path, poni_file, write):
    image = ring_image()
    tif = str(tmp_path / "same.tif")
    tifffile.imwrite(tif, image.astype(np.int32))
    source = write(str(tmp_path / "frame"), image)
    via_layer = integrate(source, poni_file, bins=BINS)
    np.testing.assert_array_equal(via_layer.intensity, engine(poni_file, tif))


def test_negative_pixels_are_masked_by_default(poni_file):
    image = ring_image().astype(np.float64)
    image[:, 10:12] = -1  # a module gap
    image[5, 40] = -2  # a dead pixel
    flipped = np.ascontiguousarray(image[::-1])
    masked = engine(poni_file, flipped, mask=flipped < 0)
    got = FrameIntegrator(poni_file, bins=BINS).integrate(image)
    assert_engine_values(got.intensity, masked)
    off = FrameIntegrator(poni_file, bins=BINS, mask_negative=False).integrate(image)
    np.testing.assert_array_equal(off.intensity, engine(poni_file, flipped))
    assert not np.array_equal(off.intensity, got.intensity)


def test_mask_file_is_combined_with_negatives_in_the_frames_row_order(tmp_path, poni_file):
    image = ring_image().astype(np.float64)
    image[:, 3] = -1
    stored_mask = np.zeros(image.shape, np.uint8)
    stored_mask[:8] = 1  # the top rows as stored
    path = str(tmp_path / "mask.edf")
    fabio.edfimage.EdfImage(data=stored_mask).write(path)
    flipped = np.ascontiguousarray(image[::-1])
    want = engine(poni_file, flipped, mask=(stored_mask[::-1] != 0) | (flipped < 0))
    got = FrameIntegrator(poni_file, bins=BINS, mask=path).integrate(image)
    assert_engine_values(got.intensity, want)


def test_empty_bins_are_nan_and_the_rest_is_the_engines(poni_file):
    image = ring_image().astype(np.float64)
    image[:, 20:] = -1  # half the detector is a gap: the outer bins receive no pixel
    flipped = np.ascontiguousarray(image[::-1])
    raw = engine(poni_file, flipped, mask=flipped < 0, errors=True)
    got = FrameIntegrator(poni_file, bins=BINS, errors=True).integrate(image)
    empty = np.isnan(got.intensity)
    assert empty.any() and not empty.all()
    assert_engine_values(got.intensity, raw)
    assert np.isnan(got.errors[empty]).all()
    # A genuine zero is not an empty bin.
    zeros = FrameIntegrator(poni_file, bins=BINS).integrate(np.zeros(image.shape))
    assert not np.isnan(zeros.intensity).any()


def test_series_matches_frame_by_frame_and_keeps_order_through_failures(tmp_path, poni_file):
    """Mask runs, a shape change and an unreadable file in one series."""
    images = [ring_image(seed=s).astype(np.float64) for s in range(6)]
    images[2][:, 5] = -1  # a new mask from here on
    images[3][:, 5] = -1
    images[4] = ring_image(shape=(30, 50), seed=4).astype(np.float64)  # another shape
    paths = []
    for i, im in enumerate(images):
        paths.append(str(tmp_path / f"f{i}.edf"))
        fabio.edfimage.EdfImage(data=im.astype(np.float32)).write(paths[-1])
    bad = str(tmp_path / "broken.edf")
    with open(bad, "wb") as f:
        f.write(b"{\nHeaderID = EH:000001;\n}\ngarbage")
    source = paths[:3] + [bad] + paths[3:]
    got = list(integrate_series(source, poni_file, bins=BINS, errors=True, workers=2, threads=1))
    assert [g.label for g in got] == source
    assert [g.ok for g in got] == [True, True, True, False, True, True, True]
    reference = FrameIntegrator(poni_file, bins=BINS, errors=True)
    for g, im in zip([g for g in got if g.ok], images):
        want = reference.integrate(im)
        np.testing.assert_array_equal(g.result.intensity, want.intensity)
        np.testing.assert_array_equal(g.result.errors, want.errors)
        np.testing.assert_array_equal(g.result.radial, want.radial)


@pytest.mark.parametrize("workers,threads", [(1, 1), (3, 2), (None, None)],
                         ids=["one-by-one", "three-per-call", "defaults"])
@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
def test_series_is_bit_identical_to_single_calls_for_any_workers_and_threads(poni_file, workers,
                                                                             threads, cake):
    """Frames in order, mask changes and a shape change inside one stack of sources."""
    stack = np.stack([ring_image(seed=s).astype(np.float64) for s in range(11)])
    stack[4:7, :, 2] = -1  # a mask run in the middle of a group
    other = [ring_image(shape=(30, 50), seed=s).astype(np.float64) for s in range(2)]
    settings = Settings(bins=BINS, errors=True, n_azimuthal=8 if cake else None,
                        radial_range=(0.5, 2.5))
    reference = FrameIntegrator(poni_file, settings)
    want = [reference.integrate(im) for im in list(stack) + other]
    fi = FrameIntegrator(poni_file, settings, workers=workers, threads=threads)
    got = list(fi.series(list(stack) + other))
    assert [g.ok for g in got] == [True] * len(want)
    for g, w in zip(got, want):
        for name in ("radial", "intensity", "errors", "azimuthal"):
            np.testing.assert_array_equal(getattr(g.result, name), getattr(w, name))


def test_a_frame_the_engine_refuses_fails_alone_and_the_series_goes_on(poni_file, monkeypatch):
    frames = [ring_image(seed=s).astype(np.float64) for s in range(7)]
    fi = FrameIntegrator(poni_file, bins=BINS, workers=4)
    want = [fi.integrate(f) for f in frames]
    engine_call = fi._call_many
    refused = fi.prepare(frames[2])  # as the engine receives it, in the layer's row order

    def refusing(images):
        if any(np.array_equal(im, refused) for im in images):
            raise ValueError("refused by the engine")
        return engine_call(images)

    monkeypatch.setattr(fi, "_call_many", refusing)
    got = list(fi.series(frames))
    assert [g.ok for g in got] == [True, True, False, True, True, True, True]
    assert got[2].error == "refused by the engine"
    for g, w in zip(got, want):
        if g.ok:
            np.testing.assert_array_equal(g.result.intensity, w.intensity)


def _aligned_range(full, first: int, n: int):
    """A range whose n bins are bins first … first + n − 1 of a full-range result."""
    step = full.radial[1] - full.radial[0]
    lo = full.radial[0] - 0.5 * step + first * step
    # The engine widens the top of a range by 10 machine epsilons, as it does a full axis.
    return lo, lo + n * step - 2.220446049250313e-15


@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
@pytest.mark.parametrize("method", ["histogram", "counting", "pixel_split", "supersampled"])
def test_radial_range_is_honoured_by_every_method(poni_file, method, cake):
    """A ranged result is the full result restricted to the range's bins. Both axes share
    their edges up to rounding; pixels split at the range's edges are cut exactly as at any
    edge, so the values agree to far better than a pixel's share (rtol 1e-9)."""
    if cake and method == "histogram":
        pytest.skip("cakes need a table method")
    image = ring_image().astype(np.float64)
    kw = dict(method=method, n_azimuthal=8 if cake else None,
              azimuthal_range=(-180.0, 180.0) if cake else None)
    full = FrameIntegrator(poni_file, bins=60, **kw).integrate(image)
    lo, hi = _aligned_range(full, 15, 30)
    got = FrameIntegrator(poni_file, bins=30, radial_range=(lo, hi), **kw).integrate(image)
    np.testing.assert_allclose(got.radial, full.radial[15:45], rtol=0, atol=1e-9)
    assert lo <= got.radial.min() and got.radial.max() <= hi
    np.testing.assert_allclose(got.intensity, full.intensity[..., 15:45], rtol=1e-9)
    if cake:
        np.testing.assert_array_equal(got.azimuthal, full.azimuthal)


def test_nexus_records_the_radial_range_the_results_honour(tmp_path, poni_file):
    from velquist_tools.writers import open_writer

    settings = Settings(bins=BINS, n_azimuthal=6, radial_range=(0.8, 2.0))
    fi = FrameIntegrator(poni_file, settings)
    path = str(tmp_path / "out.h5")
    with open_writer(path, fi.poni, settings) as w:
        for fr in fi.series([ring_image(seed=s) for s in range(2)]):
            w.add(fr)
    with h5py.File(path, "r") as f:
        recorded = tuple(f["entry/process/radial_range"][()])
        radial = f["entry/data/radial"][()]
    assert recorded == (0.8, 2.0)
    step = radial[1] - radial[0]
    np.testing.assert_allclose([radial[0] - step / 2, radial[-1] + step / 2], recorded, atol=1e-9)


@pytest.mark.parametrize("method", ["histogram", "counting", "pixel_split", "supersampled"])
@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
def test_empty_bins_are_nan_exactly_where_the_engine_counts_nothing(poni_file, method, cake):
    if cake and method == "histogram":
        pytest.skip("cakes need a table method")
    from velquist_tools import _core

    image = ring_image().astype(np.float64)
    image[:, 24:] = -1  # a gap: some bins receive nothing
    settings = Settings(bins=BINS, method=method, errors=True, n_azimuthal=12 if cake else None,
                        radial_range=(0.2, 3.0))
    got = FrameIntegrator(poni_file, settings).integrate(image)
    flipped = np.ascontiguousarray(image[::-1])
    engine_integ = settings.make_integrator(read_poni(poni_file))
    engine_integ.set_mask(flipped < 0)
    if cake:
        raw = engine_integ.integrate2d(flipped, BINS, 12, errors=True)
    else:
        raw = engine_integ.integrate1d(flipped, BINS, errors=True)
    empty = raw["count"] == 0
    assert empty.any() and not empty.all()
    np.testing.assert_array_equal(np.isnan(got.intensity), empty)
    np.testing.assert_array_equal(np.isnan(got.errors), empty)
    np.testing.assert_array_equal(got.intensity[~empty], raw["intensity"][~empty])
    assert isinstance(engine_integ, _core.Integrator)


def test_stopping_a_series_early_leaves_the_integrator_usable(poni_file):
    fi = FrameIntegrator(poni_file, bins=BINS)
    stack = np.stack([ring_image(seed=s) for s in range(20)])
    for fr in fi.series(stack):
        break
    stack[3, :, 0] = -1  # needs a new mask: the batch must have let go of the integrator
    assert [fr.ok for fr in fi.series(stack[:5])] == [True] * 5


@pytest.mark.parametrize("kwargs,message", [
    ({"bins": 0}, "bins must be a positive integer"),
    ({"n_azimuthal": 36, "method": "histogram"}, "cakes need a table method"),
    ({"azimuthal_range": (0, 90), "method": "histogram"}, "an azimuthal sector needs a table method"),
    ({"azimuthal_range": (0, 400)}, "must not span more than 360 degrees"),
    ({"radial_range": (5.0, 1.0)}, "low < high"),
    ({"row_order": "bottom-up"}, "row_order"),
    ({"polarization": float("nan")}, "polarization must be a number from -1 to 1, not nan"),
    ({"polarization": float("-inf")}, "not -inf"),
    ({"polarization": 1.0000001}, "not 1.0000001"),
], ids=["zero-bins", "histogram-cake", "histogram-sector", "sector-beyond-circle", "reversed-range",
        "row-order", "polarization-nan", "polarization-inf", "polarization-above-1"])
def test_bad_settings_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Settings(**kwargs)


def test_polarization_limits_are_accepted(poni_file):
    for p in (-1, 1.0, 0):
        assert Settings(polarization=p).polarization == float(p)


@pytest.mark.parametrize("key,value,message", [
    ("distance", 0.0, "distance must be positive and finite to integrate (got 0)"),
    ("pixel1", float("nan"), "pixel1 must be non-zero and finite"),
    ("wavelength", 0.0, "Wavelength must be positive for q conversion"),
], ids=["distance", "pixel", "wavelength-for-q"])
def test_an_unusable_geometry_fails_once_before_any_frame(small_detector, key, value, message):
    small_detector[key] = value
    with pytest.raises(ValueError, match="^the geometry cannot be used: " + re.escape(message)):
        FrameIntegrator(small_detector, bins=BINS, unit="q_A^-1")


def test_engine_names_are_checked_by_the_engine(poni_file):
    with pytest.raises(ValueError, match="Unknown integration method: spline"):
        FrameIntegrator(poni_file, method="Spline")
    with pytest.raises(ValueError, match="Unknown radial unit"):
        FrameIntegrator(poni_file, unit="furlong")


def test_cake_has_real_axes_and_empty_cells_nan(poni_file):
    image = ring_image().astype(np.float64)
    got = FrameIntegrator(poni_file, bins=BINS, n_azimuthal=36, errors=True).integrate(image)
    assert got.is_cake and got.intensity.shape == (36, BINS) == got.errors.shape
    assert got.azimuthal.shape == (36,) and -180 <= got.azimuthal.min() < got.azimuthal.max() <= 180
    integ = velquist.Integrator.from_poni_dict(read_poni(poni_file), unit="2th_deg")
    raw = integ.integrate2d(np.ascontiguousarray(image[::-1]), BINS, 36, True).arrays()
    filled = ~np.isnan(got.intensity)
    np.testing.assert_array_equal(got.intensity[filled], raw["intensity"][filled])
    assert (raw["intensity"][~filled] == 0).all()
    np.testing.assert_allclose(np.radians(got.azimuthal), raw["azimuthal"], rtol=0, atol=1e-12)
