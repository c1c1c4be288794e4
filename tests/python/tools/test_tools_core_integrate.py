"""The layer's engine integrator (velquist_tools._core.Integrator): conversion, lists of
frames, counts and refusals."""
import threading

import numpy as np
import pytest

from velquist_tools import _core
from velquist_tools.poni import read_poni

from toolsdata import ring_image

BINS = 48


@pytest.fixture
def integ(poni_file):
    return _core.Integrator(read_poni(poni_file), unit="2th_deg", radial_range=(0.3, 2.6))


def _same(a: dict, b: dict):
    assert a.keys() == b.keys()
    for k in a:
        if a[k] is None:
            assert b[k] is None, k
        else:
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)


def _same_bits(a: dict, b: dict):
    assert a.keys() == b.keys()
    for k in a:
        if a[k] is None:
            assert b[k] is None, k
        else:
            assert a[k].dtype == b[k].dtype == np.float64, k
            np.testing.assert_array_equal(a[k].view(np.uint64), b[k].view(np.uint64), err_msg=k)


def _detector_frame(dtype, seed):
    """A ring frame in `dtype`, reaching where a narrowing or a sign slip would show:
    uint32 above 2**31, negative int32, NaN and huge values in float32."""
    image = ring_image(seed=seed, dtype=np.float64)
    dt = np.dtype(dtype)
    if dt == np.uint32:
        return (image * 1000 + 3_000_000_000).astype(dt)
    if dt == np.int32:
        return (image * 1000 - 1_500_000_000).astype(dt)
    if dt.kind == "f":
        image = image / 7.0
        image.flat[5::97] = np.nan
        image.flat[11::101] = 3e38 if dt.itemsize >= 4 else 6e4
        image.flat[17::89] = -2.5
    return image.astype(dt)


# Detector types are read as they are, every other real type is converted once; both
# must give the bits of the frame converted to float64 first. Layouts the engine cannot
# read in place (Fortran order, strided views, other byte order) are copied once.
@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.uint16),
    lambda a: a.astype(np.int32),
    lambda a: a.astype(np.uint32),
    lambda a: a.astype(np.float32),
    lambda a: a.astype(">u2"),
    lambda a: np.asfortranarray(a.astype(np.uint16)),
    lambda a: a.astype(np.int16),
    lambda a: a.astype(np.uint8),
    lambda a: a.astype(np.int64),
    lambda a: a.astype(np.float16),
    lambda a: a > 200,
    lambda a: np.asfortranarray(a.astype(np.float64)),
    lambda a: np.repeat(a.astype(np.float64), 2, axis=1)[:, ::2],  # strided view
], ids=["uint16", "int32", "uint32", "float32", "big-endian-uint16", "fortran-uint16", "int16", "uint8",
        "int64", "float16", "bool", "fortran", "strided"])
def test_any_real_dtype_and_strides_give_the_float64_result(integ, convert):
    image = convert(ring_image())
    want = integ.integrate1d(np.asarray(image, dtype=np.float64), BINS, errors=True)
    _same_bits(integ.integrate1d(image, BINS, errors=True), want)


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled", "histogram"])
@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
@pytest.mark.parametrize("masked", [False, True], ids=["open", "masked"])
def test_detector_types_give_the_bits_of_float64_frames(poni_file, method, cake, masked):
    if cake and method == "histogram":
        pytest.skip("cakes need a table method")
    integ = _core.Integrator(read_poni(poni_file), unit="2th_deg", method=method, radial_range=(0.3, 2.6))
    if masked:
        mask = np.zeros(ring_image().shape, bool)
        mask[::3, 5:40] = True
        integ.set_mask(mask)
    # Mixed types in one list: the engine groups each run of one type into its passes.
    types = ["uint16", "uint16", "int32", "uint32", "uint32", "uint32", "float32", "float32", "float64"]
    frames = [_detector_frame(t, seed) for seed, t in enumerate(types)]
    wide = [f.astype(np.float64) for f in frames]
    if cake:
        def one(f):
            return integ.integrate2d(f, BINS, 6, errors=True, azimuthal_range=(-1.0, 2.0))

        def many(fs):
            return integ.integrate2d_many(fs, BINS, 6, errors=True, azimuthal_range=(-1.0, 2.0))
    else:
        def one(f):
            return integ.integrate1d(f, BINS, errors=True)

        def many(fs):
            return integ.integrate1d_many(fs, BINS, errors=True)
    want = [one(w) for w in wide]
    for got in ([one(f) for f in frames], many(frames)):
        for t, g, w in zip(types, got, want):
            assert not np.isnan(w["intensity"]).all(), t
            _same_bits(g, w)


@pytest.mark.parametrize("cake", [False, True], ids=["pattern", "cake"])
def test_a_list_gives_each_frames_result_to_the_bit(integ, cake):
    frames = [ring_image(seed=s).astype(np.float64) for s in range(11)]
    frames[6] = ring_image(shape=(30, 50), seed=6).astype(np.float64)  # a shape change
    if cake:
        many = integ.integrate2d_many(frames, BINS, 6, errors=True, azimuthal_range=(-1.0, 2.0))
        single = [integ.integrate2d(f, BINS, 6, errors=True, azimuthal_range=(-1.0, 2.0)) for f in frames]
    else:
        many = integ.integrate1d_many(frames, BINS, errors=True)
        single = [integ.integrate1d(f, BINS, errors=True) for f in frames]
    assert len(many) == len(frames)
    for a, b in zip(many, single):
        _same(a, b)
    if cake:
        assert many[0]["intensity"].shape == many[0]["count"].shape == (6, BINS)
        assert many[0]["azimuthal"].shape == (6,)


def test_counts_follow_the_mask_and_the_range(poni_file):
    image = ring_image().astype(np.float64)
    integ = _core.Integrator(read_poni(poni_file), unit="2th_deg", method="counting", radial_range=(0.3, 2.6))
    whole = integ.integrate1d(image, BINS)["count"]
    mask = np.zeros(image.shape, bool)
    mask[:, :20] = True
    integ.set_mask(mask)
    masked = integ.integrate1d(image, BINS)["count"]
    # Counting tables count whole pixels: the range keeps some, the mask takes away some.
    assert 0 < masked.sum() < whole.sum() < image.size
    assert (masked <= whole).all() and np.array_equal(whole, np.round(whole))
    integ.set_mask(None)
    np.testing.assert_array_equal(integ.integrate1d(image, BINS)["count"], whole)


@pytest.mark.parametrize("call,message", [
    (lambda i: i.integrate1d(ring_image(), 0), "n_points must be positive"),
    (lambda i: i.integrate1d(np.ones((2, 3, 4)), BINS), "must be 2-D"),
    (lambda i: i.integrate1d_many([ring_image(), "text"], BINS), r"images\[1\]"),
    (lambda i: i.integrate2d(ring_image(), BINS, 0), "n_azimuthal must be positive"),
], ids=["no-bins", "3-d", "not-an-array", "no-azimuthal-bins"])
def test_bad_calls_are_one_line_errors(integ, call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call(integ)


def test_refusals_at_construction_and_for_masks(poni_file):
    poni = read_poni(poni_file)
    with pytest.raises(ValueError, match="Unknown integration method"):
        _core.Integrator(poni, method="spline")
    with pytest.raises(ValueError, match="low < high"):
        _core.Integrator(poni, radial_range=(2.0, 1.0))
    with pytest.raises(ValueError, match="cakes need a table method"):
        _core.Integrator(poni, method="histogram").integrate2d(ring_image(), BINS, 4)
    integ = _core.Integrator(poni)
    integ.set_mask(np.zeros((3, 3), bool))
    with pytest.raises(ValueError, match="mask dim1 mismatch"):
        integ.integrate1d(ring_image(), BINS)


def test_threads_give_the_same_bits_and_the_integrator_is_not_bound_to_its_thread(poni_file):
    poni = read_poni(poni_file)
    frames = [ring_image(seed=s).astype(np.float64) for s in range(4)]
    want = _core.Integrator(poni, threads=1).integrate1d_many(frames, BINS, errors=True)
    integ = _core.Integrator(poni, threads=2)
    got = []
    t = threading.Thread(target=lambda: got.extend(integ.integrate1d_many(frames, BINS, errors=True)))
    t.start()
    t.join()
    for a, b in zip(got, want):
        _same(a, b)
