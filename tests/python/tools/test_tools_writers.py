"""Files out: text patterns and NeXus files read back with NumPy and h5py."""
import errno
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import velquist_tools
from velquist_tools import _core
from velquist_tools.integrate import FrameIntegrator, FrameResult, Settings
from velquist_tools.poni import PONI_KEYS, read_poni
from velquist_tools.writers import NexusWriter, TextWriter, WriteError, text_names_of, write_text

from toolsdata import ring_image

BINS = 48


@pytest.mark.parametrize("errors,ext,columns", [(True, ".xye", 3), (False, ".xy", 2)],
                         ids=["xye", "xy"])
def test_text_round_trip(tmp_path, poni_file, errors, ext, columns):
    fi = FrameIntegrator(poni_file, bins=BINS, errors=errors)
    image = ring_image().astype(float)
    image[:, 25:] = -1  # some empty bins, written as nan
    result = fi.integrate(image, label="scan/frame_7.cbf")
    writer = TextWriter(str(tmp_path / "out"), fi.poni, fi.settings)
    assert writer.add(FrameResult(result.label, result)) == ""
    path = tmp_path / "out" / ("frame_7" + ext)
    table = np.loadtxt(path)
    assert table.shape == (BINS, columns)
    # 17 significant digits: the values read back are the engine's, bit for bit
    np.testing.assert_array_equal(table[:, 0], result.radial)
    np.testing.assert_array_equal(table[:, 1], result.intensity)
    if errors:
        np.testing.assert_array_equal(table[:, 2], result.errors)
    header = [line for line in path.read_text().splitlines() if line.startswith("#")]
    text = "\n".join(header)
    for key in PONI_KEYS + ("unit: 2th_deg", "method: pixel_split", "source: scan/frame_7.cbf"):
        assert key in text


def test_text_rows_are_the_bytes_numpy_writes(tmp_path):
    # The rows as np.savetxt(fmt="%.17g") wrote them before, so that readers of older
    # patterns read new ones alike: signs of zero and NaN, infinities, subnormals, extremes.
    values = [0.0, -0.0, float("nan"), -float("nan"), float("inf"), -float("inf"), 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 0.1, 1 / 3, -123456789.125, 1e16, 1e17, 123456789012345678.0, 1e-5, 1e-4]
    rng = np.random.default_rng(3)
    table = np.concatenate([np.array(values + values[:1]).reshape(-1, 3),
                            rng.standard_normal((40, 3)) * 10.0 ** rng.integers(-30, 30, (40, 3))])
    path = tmp_path / "numpy.txt"
    np.savetxt(path, table, fmt="%.17g")
    assert _core.text_rows(table) == path.read_bytes()


def test_text_refuses_cakes(tmp_path, poni_file):
    with pytest.raises(ValueError, match="NeXus"):
        TextWriter(str(tmp_path), read_poni(poni_file), Settings(n_azimuthal=8))


def _nexus_series(tmp_path, poni_file, settings, n=4, fail_at=(0, 2)):
    fi = FrameIntegrator(poni_file, settings)
    results = []
    path = str(tmp_path / "series.nxs")
    with NexusWriter(path, fi.poni, settings, source="test") as w:
        for i in range(n):
            if i in fail_at:
                fr = FrameResult(f"frame{i}", error=f"broken {i}")
            else:
                fr = FrameResult(f"frame{i}", fi.integrate(ring_image(seed=i)))
                results.append(fr.result)
            w.add(fr)
    return path, results, fi


def test_nexus_layout_and_values(tmp_path, poni_file):
    settings = Settings(bins=BINS, errors=True)
    path, results, fi = _nexus_series(tmp_path, poni_file, settings)
    with h5py.File(path, "r") as f:
        entry, data, process = f["entry"], f["entry/data"], f["entry/process"]
        assert entry.attrs["NX_class"] == "NXentry" and f.attrs["default"] == "entry"
        assert data.attrs["NX_class"] == "NXdata" and data.attrs["signal"] == "intensity"
        assert list(data.attrs["axes"]) == [".", "radial"]
        assert data["intensity"].shape == data["errors"].shape == (4, BINS)
        assert data["radial"].attrs["units"] == "deg"
        np.testing.assert_array_equal(data["radial"][()], results[0].radial)
        for row, r in zip((1, 3), results):
            np.testing.assert_array_equal(data["intensity"][row], r.intensity)
            np.testing.assert_array_equal(data["errors"][row], r.errors)
        assert np.isnan(data["intensity"][0]).all() and np.isnan(data["intensity"][2]).all()
        assert list(data["frames"].asstr()[()]) == ["frame0", "frame1", "frame2", "frame3"]
        assert list(data["frame_errors"].asstr()[()]) == ["broken 0", "", "broken 2", ""]
        assert process.attrs["NX_class"] == "NXprocess"
        for k in PONI_KEYS:
            assert process[k][()] == fi.poni[k]
        assert process["version"].asstr()[()] == velquist_tools.__version__
        assert process["bins"][()] == BINS and process["method"].asstr()[()] == "pixel_split"


def test_nexus_cake(tmp_path, poni_file):
    settings = Settings(bins=BINS, n_azimuthal=12)
    path, results, _ = _nexus_series(tmp_path, poni_file, settings, n=2, fail_at=())
    with h5py.File(path, "r") as f:
        data = f["entry/data"]
        assert data["intensity"].shape == (2, 12, BINS)
        assert list(data.attrs["axes"]) == [".", "azimuthal", "radial"]
        assert data["azimuthal"].attrs["units"] == "deg"
        np.testing.assert_array_equal(data["azimuthal"][()], results[0].azimuthal)
        np.testing.assert_array_equal(data["intensity"][1], results[1].intensity)


CRASH = """
import os, sys
import numpy as np
from velquist_tools.integrate import FrameIntegrator, FrameResult, Settings
from velquist_tools.writers import NexusWriter
fi = FrameIntegrator(sys.argv[1], Settings(bins=16))
w = NexusWriter(sys.argv[2], fi.poni, fi.settings)
for i in range(3):
    w.add(FrameResult(f"f{i}", fi.integrate(np.full((20, 30), float(i + 1)))))
os._exit(3)  # dies without closing the file
"""


def test_a_crash_keeps_the_frames_written(tmp_path, poni_file):
    path = str(tmp_path / "crash.h5")
    p = subprocess.run([sys.executable, "-c", CRASH, poni_file, path], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 3, p.stderr
    with h5py.File(path, "r") as f:
        assert list(f["entry/data/frames"].asstr()[()]) == ["f0", "f1", "f2"]
        intensity = f["entry/data/intensity"][()]
        assert f["entry/process/frames_written"][()] == 3
        assert not f["entry/process/completed"][()]  # it was killed, not finished
    assert intensity.shape == (3, 16)
    np.testing.assert_allclose(intensity[1:], [2 * intensity[0], 3 * intensity[0]], rtol=1e-12)


def test_a_frame_with_other_bins_is_an_error_record(tmp_path, poni_file):
    settings = Settings(bins=BINS)
    fi = FrameIntegrator(poni_file, settings)
    path = str(tmp_path / "mixed.h5")
    with NexusWriter(path, fi.poni, settings) as w:
        assert w.add(FrameResult("a", fi.integrate(ring_image()))) == ""
        other = fi.integrate(ring_image(shape=(30, 30)))
        assert "differ" in w.add(FrameResult("b", other))
    with h5py.File(path, "r") as f:
        assert np.isnan(f["entry/data/intensity"][1]).all()


def test_an_interrupted_series_is_not_marked_complete(tmp_path, poni_file):
    fi = FrameIntegrator(poni_file, Settings(bins=BINS))
    path = str(tmp_path / "stopped.h5")
    with pytest.raises(KeyboardInterrupt):
        with NexusWriter(path, fi.poni, fi.settings, expected=5) as w:
            w.add(FrameResult("a", fi.integrate(ring_image())))
            raise KeyboardInterrupt
    with h5py.File(path, "r") as f:
        process = f["entry/process"]
        assert (process["frames_expected"][()], process["frames_written"][()]) == (5, 1)
        assert not process["completed"][()]
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def test_a_writer_stopped_before_its_first_frame_leaves_the_earlier_file(tmp_path, poni_file):
    fi = FrameIntegrator(poni_file, Settings(bins=BINS))
    path = tmp_path / "kept.h5"
    path.write_bytes(b"an earlier result")
    with NexusWriter(str(path), fi.poni, fi.settings):
        pass
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]
    assert path.read_bytes() == b"an earlier result"


def test_a_text_pattern_cut_short_is_never_left_under_its_name(tmp_path, poni_file, monkeypatch):
    fi = FrameIntegrator(poni_file, bins=BINS)
    result = fi.integrate(ring_image(), label="scan/f.cbf")
    out = tmp_path / "out"
    out.mkdir()
    (out / "f.xy").write_text("an earlier pattern")
    real = _core.text_rows

    def disk_full(table):  # the header reached the disk, the rows do not
        real(table)
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(_core, "text_rows", disk_full)
    writer = TextWriter(str(out), fi.poni, fi.settings)
    with pytest.raises(WriteError, match="No space left on device"):
        writer.add(FrameResult(result.label, result))
    assert os.listdir(out) == ["f.xy"] and (out / "f.xy").read_text() == "an earlier pattern"


@pytest.mark.parametrize("existing,written", [
    ("img_1.xy", True), ("img_1_00003.xy", True), ("stack_00007_00012.xy", True),
    ("img_1.xye", False), ("other.xy", False), ("img_1_3.xy", False), ("frame_00002.xy", False),
], ids=["same-name", "run-index", "stack-and-run-index", "other-extension", "other-stem",
        "short-index", "arrays-absent"])
def test_names_a_pattern_folder_may_receive(existing, written):
    may_write = text_names_of(["scan/img_1.cbf", "stack.h5::/entry/data/data[7]"], errors=False)
    assert may_write(existing) is written
