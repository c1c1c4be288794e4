"""One row-order rule for every entry of the layer, recorded in the PONI files it writes."""
import os
import sys
import warnings

import numpy as np
import pytest

from toolsdata import velquist as run

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
from end_to_end import synthetic_calibrant_image  # noqa: E402

from velquist_tools import FrameIntegrator, iter_frames, load_mask  # noqa: E402
from velquist_tools.poni import (RowOrderWarning, read_poni, recorded_row_order,  # noqa: E402
                                 resolve_row_order, write_poni)
from velquist_tools.rowfit import ring_share, row_order_fit  # noqa: E402

ORDERS = ("flipped", "as-stored")
WAVELENGTH = 0.7e-10
# Off-centre and tilted: the frame is far from its own mirror image about the middle row.
TRUTH = {"pixel1": 172e-6, "pixel2": 172e-6, "distance": 0.08, "poni1": 0.0245,
         "poni2": 0.0338, "rot1": 0.01, "rot2": -0.006, "rot3": 0.0, "wavelength": WAVELENGTH}
SHAPE = (300, 360)


def ceo2():
    from velquist_tools.calibrants import get_calibrant

    return get_calibrant("CeO2")


def stored_frame(order, geometry=TRUTH, seed=0):
    """Counts as a detector file stores them (top row first), such that the frame in `order`
    is the image `geometry` describes."""
    image = synthetic_calibrant_image(geometry, SHAPE, width_rad=3e-3, peak=2000)
    counts = np.random.default_rng(seed).poisson(image).astype(np.int32)
    return counts[::-1].copy() if order == "flipped" else counts


def rings(geometry=TRUTH):
    return ceo2().two_theta_rad(geometry["wavelength"])


# --- the rule, entry by entry -------------------------------------------------------------------

@pytest.mark.parametrize("order", ORDERS)
def test_calibrate_then_integrate_the_same_array_agree(order):
    """An array calibrated and then integrated with the found geometry: the same rows."""
    pytest.importorskip("velquist_tools.calibration")
    from velquist_tools.calibration import calibrate

    stored = stored_frame(order)
    report = calibrate(stored, "CeO2", WAVELENGTH, 172e-6, row_order=order)
    assert report.row_order == order
    assert report.poni["poni1"] == pytest.approx(TRUTH["poni1"], abs=2 * 172e-6)
    assert report.poni["distance"] == pytest.approx(TRUTH["distance"], rel=5e-3)
    # The integrator reads the same array in the same order: its pattern matches the one of
    # the true geometry, and the report says the rings fit the order used.
    got = FrameIntegrator(report.poni, bins=400, row_order=order).integrate(stored)
    want = FrameIntegrator(TRUTH, bins=400, row_order=order).integrate(stored)
    peak = np.nanmax(want.intensity)
    assert np.nanmax(np.abs(got.intensity - want.intensity)) < 0.1 * peak
    assert report.row_order_fit.best == order
    assert f"row order: the rings fit row order {order!r}, as used" in str(report)


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("entry", ["iter_frames", "FrameIntegrator", "calibrate", "ring_share"])
def test_every_entry_reads_an_array_in_the_chosen_order(entry, order):
    stored = stored_frame(order)
    if entry == "iter_frames":
        frame = next(iter(iter_frames(stored, order))).data
        np.testing.assert_array_equal(frame, stored[::-1] if order == "flipped" else stored)
    elif entry == "FrameIntegrator":
        fi = FrameIntegrator(TRUTH, bins=400, row_order=order)
        assert ring_share(fi.prepare(stored), TRUTH, rings()) > 0.6
    elif entry == "calibrate":
        pytest.importorskip("velquist_tools.calibration")
        from velquist_tools.calibration import calibrate

        report = calibrate(stored, "CeO2", WAVELENGTH, 172e-6, row_order=order)
        assert report.poni["poni1"] == pytest.approx(TRUTH["poni1"], abs=2 * 172e-6)
    else:
        fit = row_order_fit(next(iter(iter_frames(stored, order))).data, TRUTH, rings(), order)
        assert fit.best == order and not fit.mismatch


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("form", ["array", "file"])
@pytest.mark.parametrize("entry", ["load_mask", "FrameIntegrator", "calibrate"])
def test_masks_follow_the_frames_order(tmp_path, entry, form, order):
    """A mask marking the stored top rows marks the same pixels of the frame in every entry."""
    stored = stored_frame(order)
    mask = np.zeros(SHAPE, dtype=np.uint8)
    mask[:7] = 1  # the top rows as stored
    if form == "file":
        np.save(tmp_path / "mask.npy", mask)
        mask = str(tmp_path / "mask.npy")
    want = np.zeros(SHAPE, dtype=bool)
    if order == "flipped":
        want[-7:] = True
    else:
        want[:7] = True
    if entry == "load_mask":
        got = load_mask(mask, SHAPE, order)
    elif entry == "FrameIntegrator":
        fi = FrameIntegrator(TRUTH, bins=100, row_order=order, mask=mask)
        got = fi.frame_mask(fi.prepare(stored))
    else:
        pytest.importorskip("velquist_tools.calibration")
        from velquist_tools.calibration import calibrate

        got = calibrate(stored, "CeO2", WAVELENGTH, 172e-6, mask=mask, row_order=order)._masked
        got = got & want | (got & ~want).any()  # hot pixels elsewhere may be masked as well
    np.testing.assert_array_equal(got, want)


# --- the record in PONI files -------------------------------------------------------------------

@pytest.mark.parametrize("order", ORDERS)
def test_written_poni_records_its_order_and_other_readers_skip_it(tmp_path, order):
    import velquist

    path = tmp_path / "g.poni"
    write_poni(path, TRUTH, order)
    assert f"# row_order: {order}\n" in path.read_text()
    assert recorded_row_order(path) == order
    assert read_poni(path) == TRUTH
    assert velquist.Integrator(str(path)) is not None
    assert FrameIntegrator(str(path), bins=10).settings.row_order == order


@pytest.mark.parametrize("recorded", [None, *ORDERS])
@pytest.mark.parametrize("given", [None, *ORDERS])
def test_given_order_wins_over_the_record_with_a_note(tmp_path, recorded, given):
    path = tmp_path / "g.poni"
    if recorded is None:
        from velquist_tools import _core

        _core.write_poni(str(path), TRUTH)
    else:
        write_poni(path, TRUTH, recorded)
    expected = given or recorded or "flipped"
    contradicts = given is not None and recorded is not None and given != recorded
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fi = FrameIntegrator(str(path), bins=10, row_order=given)
    assert fi.settings.row_order == expected
    notes = [str(w.message) for w in caught if issubclass(w.category, RowOrderWarning)]
    if contradicts:
        assert len(notes) == 1 and "\n" not in notes[0]
        assert repr(given) in notes[0] and repr(recorded) in notes[0]
    else:
        assert notes == []
    assert resolve_row_order(str(path), given) == (expected, notes[0] if notes else None)


def test_dictionaries_record_no_order():
    assert resolve_row_order(TRUTH) == ("flipped", None)
    assert resolve_row_order(TRUTH, "as-stored") == ("as-stored", None)


@pytest.mark.parametrize("text, fragment", [
    ("# row_order: sideways\nDistance: 0.1\n", "line 1: unknown row order 'sideways'"),
    ("# row_order: flipped\n# row_order: as-stored\n", "line 2: row order 'as-stored' contradicts"),
])
def test_a_garbled_record_refuses_the_file(tmp_path, text, fragment):
    path = tmp_path / "g.poni"
    path.write_text(text)
    with pytest.raises(ValueError, match=f"cannot read PONI file {path}: {fragment}"):
        FrameIntegrator(str(path), bins=10)


def test_only_known_orders_are_written(tmp_path):
    with pytest.raises(ValueError, match="row_order"):
        write_poni(tmp_path / "g.poni", TRUTH, "bottom-up")
    assert not (tmp_path / "g.poni").exists()


# --- which order the rings fit ------------------------------------------------------------------

@pytest.mark.parametrize("order", ORDERS)
def test_the_fit_names_the_order_the_rings_fit(order):
    frame = stored_frame("as-stored")  # the frame the geometry describes, in the layer's order
    used = frame if order == "as-stored" else frame[::-1]
    fit = row_order_fit(used, TRUTH, rings(), "as-stored")
    right, wrong = fit.shares["as-stored" if order == "as-stored" else "flipped"], None
    assert fit.best == ("as-stored" if order == "as-stored" else "flipped")
    assert fit.mismatch == (order != "as-stored")
    wrong = min(fit.shares.values())
    assert right > 0.6 and wrong < 0.3
    assert "%" in str(fit) and "\n" not in str(fit)


def test_a_symmetric_frame_fits_both_orders_and_a_wrong_calibrant_neither():
    centred = dict(TRUTH, poni1=SHAPE[0] / 2 * 172e-6, rot1=0.0, rot2=0.0)
    frame = stored_frame("as-stored", centred)
    both = row_order_fit(frame, centred, rings(centred), "as-stored")
    assert both.best is None and "both row orders alike" in str(both)
    from velquist_tools.calibrants import get_calibrant

    other = get_calibrant("LaB6").two_theta_rad(WAVELENGTH)
    neither = row_order_fit(stored_frame("as-stored"), TRUTH, other, "as-stored")
    assert neither.best is None and "neither row order" in str(neither)


# --- the command line ---------------------------------------------------------------------------

@pytest.mark.parametrize("order", ORDERS)
def test_cli_calibrate_records_the_order_and_show_and_integrate_use_it(tmp_path, order):
    pytest.importorskip("velquist_tools.calibration")
    pytest.importorskip("matplotlib")
    tifffile = pytest.importorskip("tifffile")
    frame = tmp_path / "ceo2.tif"
    tifffile.imwrite(frame, stored_frame(order))
    poni = tmp_path / "c.poni"
    p = run("calibrate", frame, "--calibrant", "CeO2", "--energy", 12.398419843320026 / 0.7,
            "--pixel-size", 172, "--row-order", order, "-o", poni)
    assert p.returncode == 0, p.stderr
    assert recorded_row_order(poni) == order
    assert f"the rings fit row order {order!r}, as used" in p.stdout

    # show takes the file's order and says the rings fit it; the other order is named as wrong.
    p = run("show", frame, "--poni", poni, "--calibrant", "CeO2", "-o", tmp_path / "a.png")
    assert p.returncode == 0, p.stderr
    assert f"the rings fit row order {order!r}, as used" in p.stdout and p.stderr == ""
    other = next(o for o in ORDERS if o != order)
    p = run("show", frame, "--poni", poni, "--calibrant", "CeO2", "--row-order", other,
            "-o", tmp_path / "b.png")
    assert p.returncode == 0, p.stderr
    assert f"the rings fit row order {order!r}, not {other!r}, which was used" in p.stdout
    assert p.stderr.count("\n") == 1 and "note:" in p.stderr and str(poni) in p.stderr

    # integrate: the file's order unless one is given, recorded in the NeXus provenance.
    for given, name in ((None, "same.h5"), (other, "other.h5")):
        extra = [] if given is None else ["--row-order", given]
        p = run("integrate", frame, "--poni", poni, "-o", tmp_path / name, "-q", *extra)
        assert p.returncode == 0, p.stderr
        assert ("note:" in p.stderr) == (given is not None)
    import h5py

    with h5py.File(tmp_path / "same.h5") as same, h5py.File(tmp_path / "other.h5") as turned:
        assert same["entry/process/row_order"].asstr()[()] == order
        assert turned["entry/process/row_order"].asstr()[()] == other
        a, b = same["entry/data/intensity"][0], turned["entry/data/intensity"][0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RowOrderWarning)
        for got, used in ((a, order), (b, other)):
            want = FrameIntegrator(str(poni), row_order=used).integrate(stored_frame(order))
            np.testing.assert_allclose(got, want.intensity, rtol=1e-9)
    assert ring_share(next(iter(iter_frames(str(frame), order))).data, read_poni(poni), rings()) > 0.6
