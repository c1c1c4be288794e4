"""The layer's engine binding (velquist_tools._core): one PONI parser, one unit
table, one detector table and one geometry formula for the module and the layer."""
import math
import os

import h5py
import numpy as np
import pytest

import velquist
from velquist_tools import _core
from velquist_tools.calibration import write_poni
from velquist_tools.detectors import pixel_size_m
from velquist_tools.integrate import FrameIntegrator, FrameResult, Settings
from velquist_tools.poni import PONI_KEYS, read_poni
from velquist_tools.writers import NexusWriter

from toolsdata import SHAPE, ring_image

TILTED = {"pixel1": 1e-4, "pixel2": 1.2e-4, "distance": 0.05, "poni1": 0.0021, "poni2": 0.0035,
          "rot1": 0.05, "rot2": -0.02, "rot3": 0.3, "wavelength": 0.7e-10}
# Detector-plane position of the PONI without the pixel-size lines: the
# detector line has to supply them.
NAMES_ONLY = "Distance: 0.05\nPoni1: 0.0021\nPoni2: 0.0035\nRot1: 0.01\nWavelength: 1e-10\n"


@pytest.mark.parametrize("family, pixel_m", _core.detector_families(), ids=lambda v: str(v))
def test_a_poni_naming_only_its_detector_reads_alike_in_the_module_and_the_layer(write_poni, family, pixel_m):
    path = write_poni(f"Detector: {family.upper()} 1M\n" + NAMES_ONLY)
    got = read_poni(path)
    assert got["pixel1"] == got["pixel2"] == pixel_m == pixel_size_m(f"{family}_1m")
    image = ring_image().astype(float)
    engine = velquist.Integrator(path, unit="2th_deg").integrate1d(image, 40)
    layer = FrameIntegrator(path, bins=40, row_order="as-stored", mask_negative=False).integrate(image)
    np.testing.assert_array_equal(layer.radial, engine.radial)
    np.testing.assert_array_equal(layer.intensity, engine.intensity)


def test_pilatus4_has_its_own_pixel_size():
    # 150 µm, not the 172 µm of the Pilatus and Pilatus3 before it.
    assert pixel_size_m("Pilatus4 2M CdTe") == 150e-6
    assert pixel_size_m("pilatus3_2m") == 172e-6
    with pytest.raises(ValueError, match="unknown detector 'nonesuch'; known: .*pilatus4"):
        pixel_size_m("nonesuch")


@pytest.mark.parametrize("content, message", [
    (b"Distance: 0.1\nPoni1: 0.01\n\xff\xfe: 1\nWavelength: 1e-10\n", "line 3 is not valid UTF-8"),
    (b"Rot1: 0.1 # tilted\n", "invalid float literal"),
    (b"Rot1:\n", "cannot parse float from empty string"),
    (b"Distance: 0.1\n" + b"#" * (5 << 20), "file is too large"),
], ids=["not-utf8", "trailing-remark", "empty-value", "too-large"])
def test_bad_poni_files_are_refused_as_the_module_refuses_them(write_poni, content, message):
    path = write_poni(content)
    with pytest.raises(ValueError, match=f"cannot read PONI file {path}: {message}"):
        read_poni(path)
    with pytest.raises(ValueError, match="Failed to load PONI"):
        velquist.Integrator(path)


def test_only_regular_files_are_read_as_poni(tmp_path):
    fifo = str(tmp_path / "geometry.poni")
    os.mkfifo(fifo)
    # No writer ever opens the pipe: a reader that opened it would wait for
    # ever, and /dev/zero would fill the memory.
    for path in (fifo, "/dev/zero", str(tmp_path)):
        with pytest.raises(ValueError, match="not a regular file"):
            read_poni(path)
    with pytest.raises(ValueError, match="No such file"):
        read_poni(tmp_path / "missing.poni")
    with pytest.raises(ValueError, match="embedded null byte"):
        read_poni(str(tmp_path / "a.poni") + "\0.txt")


@pytest.mark.parametrize("poni", [
    TILTED,
    dict(TILTED, rot1=1 / 3, distance=1e-300, poni2=-0.0, wavelength=float("inf")),
    dict.fromkeys(PONI_KEYS, 0.0),
], ids=["tilted", "odd-values", "zeros"])
def test_written_poni_files_read_back_exactly(tmp_path, poni):
    path = tmp_path / "calibrated.poni"
    write_poni(path, poni)
    assert read_poni(path) == poni
    text = path.read_text()
    assert text.startswith("# Calibration by velquist_tools.calibrate\n")
    assert not list(tmp_path.glob("*.tmp*"))  # written under a temporary name, then renamed


def test_poni_writer_refuses_a_folder_it_cannot_write(tmp_path):
    with pytest.raises(OSError, match="missing"):
        write_poni(tmp_path / "missing" / "x.poni", TILTED)


@pytest.mark.parametrize("alias", ["tth_deg", "2THETA_DEG", "q_a", "q_nm"])
def test_every_unit_alias_integrates_and_writes_nexus(tmp_path, poni_file, alias):
    settings = Settings(bins=32, unit=alias)
    fi = FrameIntegrator(poni_file, settings)
    result = fi.integrate(ring_image().astype(float), label="frame")
    unit = _core.radial_unit(alias)
    path = tmp_path / "out.h5"
    with NexusWriter(str(path), fi.poni, settings) as writer:
        assert writer.add(FrameResult(result.label, result)) == ""
    with h5py.File(path) as f:
        radial = next(obj for name, obj in _datasets(f) if name.endswith("/radial"))
        assert radial.attrs["units"] == unit["nexus_units"]
        assert radial.attrs["long_name"] == f"{unit['axis_name']} ({unit['nexus_units']})"
        np.testing.assert_array_equal(radial[()], result.radial)


def _datasets(f):
    found = []
    f.visititems(lambda name, obj: found.append((name, obj)) if isinstance(obj, h5py.Dataset) else None)
    return found


def test_unit_table_is_the_engines():
    names = [u["name"] for u in _core.radial_units()]
    assert names == ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1", "d_A", "r_mm"]
    for u in _core.radial_units()[:4]:  # the velquist module's own units
        for alias in u["aliases"]:
            assert velquist.Integrator.from_poni_dict(TILTED, unit=alias.upper()).get_unit() == u["name"]
    for u in _core.radial_units():
        for alias in u["aliases"]:
            assert _core.radial_unit(alias.upper())["name"] == u["name"]
    with pytest.raises(ValueError, match="Unknown radial unit: deg. Valid options: 2th_rad, 2th_deg"):
        _core.radial_unit("DEG")


@pytest.mark.parametrize("unit", [u["name"] for u in _core.radial_units()])
def test_positions_are_the_integrators_own_to_the_last_bit(unit):
    # The histogram's bins span the smallest to the largest radial value of
    # the integrator's own per-pixel array: their centres give away both.
    bins = 7
    got = _core.Integrator(TILTED, method="histogram", unit=unit).integrate1d(np.ones(SHAPE), bins)["radial"]
    tth, chi = _core.pixel_positions(TILTED, SHAPE)
    radial = _core.radial_from_2theta(tth, unit, TILTED["wavelength"], TILTED["distance"])
    lo, hi = np.nanmin(radial), np.nanmax(radial)
    step = ((hi + 2.220446049250313e-15) - lo) / bins
    assert got.tolist() == [(i + 0.5) * step + lo for i in range(bins)]
    if unit in [u["name"] for u in _core.radial_units()[:4]]:
        module = velquist.Integrator.from_poni_dict(TILTED, method="histogram", unit=unit)
        assert module.integrate1d(np.ones(SHAPE), bins).radial == got.tolist()


def test_positions_at_pixel_centres_equal_the_frame_arrays():
    tth, chi = _core.pixel_positions(TILTED, SHAPE)
    assert tth.shape == chi.shape == SHAPE
    rows = (np.arange(SHAPE[0]) + 0.5)[:, None]
    cols = np.arange(SHAPE[1], dtype=np.float32)[None, :] + np.float32(0.5)  # any real dtype
    t2, c2 = _core.positions_at(TILTED, rows, cols)
    np.testing.assert_array_equal(t2, tth)
    np.testing.assert_array_equal(c2, chi)
    t3, slope = _core.two_theta_slope(TILTED, rows[::-1], cols)  # any strides
    np.testing.assert_array_equal(t3, tth[::-1])
    # Facing the beam a pixel far out subtends less 2θ than one near the centre.
    assert (slope > 0).all()
    # 2θ at the PONI is 0 without rotations; χ runs from −π to π.
    flat = dict(TILTED, rot1=0.0, rot2=0.0, rot3=0.0)
    t0, _ = _core.positions_at(flat, [TILTED["poni1"] / TILTED["pixel1"]], [TILTED["poni2"] / TILTED["pixel2"]])
    assert t0[0] == 0.0
    assert -math.pi <= chi.min() and chi.max() <= math.pi
    with pytest.raises(ValueError, match="Wavelength must be positive for q conversion"):
        _core.radial_from_2theta(tth, "q_nm", 0.0)



def test_the_stub_lists_every_function_of_the_binding():
    import re
    stub = os.path.join(os.path.dirname(_core.__file__), "_core.pyi")
    with open(stub, encoding="utf-8") as f:
        text = f.read()
    functions = set(re.findall(r"^def (\w+)", text, re.M))
    classes = set(re.findall(r"^class (\w+)", text, re.M))  # the stub's own result types too
    registered = {n for n in dir(_core) if not n.startswith("_") and callable(getattr(_core, n))}
    assert functions <= registered
    assert registered <= functions | classes
