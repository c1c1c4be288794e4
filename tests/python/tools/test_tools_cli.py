"""The `velquist` command through a subprocess: help, success, failing frames, exit codes."""
import os
import sys

import fabio
import h5py
import numpy as np
import pytest

from toolsdata import one_line_error, ring_image
from toolsdata import velquist as run


@pytest.fixture
def cbf_folder(tmp_path):
    folder = tmp_path / "scan"
    folder.mkdir()
    for i in range(3):
        fabio.cbfimage.CbfImage(data=ring_image(seed=i)).write(str(folder / f"img_{i + 1}.cbf"))
    return folder


@pytest.mark.parametrize("sub", ["", "integrate", "calibrate", "show"])
def test_help(sub):
    p = run(*([sub] if sub else []), "--help")
    assert p.returncode == 0 and "usage: velquist" in p.stdout


def test_integrate_to_nexus_and_text(tmp_path, poni_file, cbf_folder):
    p = run("integrate", "--poni", poni_file, "--bins", 50, "--errors", "-o", tmp_path / "o.h5",
            cbf_folder)
    assert p.returncode == 0, p.stderr
    assert "Traceback" not in p.stderr
    with h5py.File(tmp_path / "o.h5", "r") as f:
        assert f["entry/data/intensity"].shape == (3, 50)
        assert list(f["entry/data/frame_errors"].asstr()[()]) == ["", "", ""]
        nexus = f["entry/data/intensity"][()]
    p = run("integrate", "--poni", poni_file, "--bins", 50, "--errors", "-q", "-o",
            tmp_path / "txt", cbf_folder)
    assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(tmp_path / "txt")) == ["img_1.xye", "img_2.xye", "img_3.xye"]
    np.testing.assert_array_equal(np.loadtxt(tmp_path / "txt" / "img_2.xye")[:, 1], nexus[1])


def test_a_failing_frame_gives_exit_status_1_and_a_summary(tmp_path, poni_file, cbf_folder):
    bad = cbf_folder / "img_2.cbf"
    bad.write_bytes(b"###CBF: broken\n")
    out = tmp_path / "o.nxs"
    p = run("integrate", "--poni", poni_file, "--bins", 50, "-o", out, cbf_folder)
    assert p.returncode == 1
    assert "1 of 3 frames failed" in p.stderr and p.stderr.count(str(bad)) == 1
    assert "Traceback" not in p.stderr
    with h5py.File(out, "r") as f:
        errors = list(f["entry/data/frame_errors"].asstr()[()])
        assert errors[0] == errors[2] == "" and errors[1]
        assert np.isnan(f["entry/data/intensity"][1]).all()


@pytest.mark.parametrize("args,message", [
    (["integrate", "--poni", "nowhere.poni", "-o", "o.h5", "x.cbf"], "cannot read PONI file"),
    (["integrate", "--poni", "/dev/zero", "-o", "o.h5", "{scan}"], "/dev/zero: not a regular file"),
    (["integrate", "--poni", "{fifo}", "-o", "o.h5", "{scan}"], "not a regular file"),
    (["integrate", "--poni", "{poni}", "-o", "o.h5", "missing/*.cbf"], "no file matches"),
    (["integrate", "--poni", "{poni}", "--method", "magic", "-o", "o.h5", "{scan}"],
     "Unknown integration method: magic"),
    (["integrate", "--poni", "{poni}", "--cake", "8", "-o", "txt", "{scan}"], "NeXus file"),
    (["show", "nothing.png", "-o", "x.png"], "no such file"),
    (["calibrate", "missing.cbf", "--calibrant", "CeO2", "--wavelength", "1",
      "--detector", "nonesuch", "-o", "x.poni"], "unknown detector"),
], ids=["missing-poni", "poni-device", "poni-fifo", "empty-glob", "bad-method", "cake-to-text", "show-missing",
        "unknown-detector"])
def test_user_errors_are_one_line_and_exit_status_2(tmp_path, poni_file, cbf_folder, args, message):
    fifo = tmp_path / "pipe.poni"  # nobody ever writes it
    os.mkfifo(fifo)
    args = [a.format(poni=poni_file, scan=cbf_folder, fifo=fifo) for a in args]
    p = run(*args, cwd=tmp_path)
    if "calibrate" in args and "not available" in p.stderr:
        pytest.skip("calibration modules are not installed")
    one_line_error(p, message)


def test_bad_option_value_is_a_usage_error(poni_file, cbf_folder):
    p = run("integrate", "--poni", poni_file, "--bins", "0", "-o", "o.h5", cbf_folder)
    assert p.returncode == 2 and "must be at least 1" in p.stderr


def test_show_writes_pictures_of_frame_pattern_text_and_cake(tmp_path, poni_file, cbf_folder):
    out = tmp_path / "o.h5"
    assert run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", out,
               cbf_folder).returncode == 0
    assert run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", tmp_path / "t",
               cbf_folder).returncode == 0
    cakes = tmp_path / "cakes.nxs"
    assert run("integrate", "--poni", poni_file, "--bins", 40, "--cake", 12, "-q", "-o", cakes,
               cbf_folder).returncode == 0
    with h5py.File(cakes, "r") as f:
        assert f["entry/data/intensity"].shape == (3, 12, 40)
    for source, png in [(cbf_folder / "img_1.cbf", "frame.png"), (out, "pattern.png"),
                        (tmp_path / "t" / "img_1.xy", "text.png"), (cakes, "cake.png")]:
        p = run("show", source, "-o", tmp_path / png)
        assert p.returncode == 0, p.stderr
        assert (tmp_path / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


CALIBRATE_TRUTH = {"pixel1": 172e-6, "pixel2": 172e-6, "distance": 0.08, "poni1": 0.0345,
                   "poni2": 0.0338, "rot1": 0.01, "rot2": -0.006, "rot3": 0.0, "wavelength": 0.7e-10}


def calibrant_frame(tmp_path):
    """A synthetic CeO2 frame file (as stored, with a module gap)."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
    from end_to_end import synthetic_calibrant_image

    image = synthetic_calibrant_image(CALIBRATE_TRUTH, (400, 400), width_rad=3e-3, peak=2000)
    stored = np.random.default_rng(3).poisson(image[::-1]).astype(np.int32)
    stored[150:156] = -1
    frame = tmp_path / "ceo2.cbf"
    fabio.cbfimage.CbfImage(data=stored).write(str(frame))
    return frame


def test_calibrate_writes_a_poni_the_integrator_reads(tmp_path):
    """From a synthetic CeO2 frame to a PONI file, no hint."""
    pytest.importorskip("velquist_tools.calibration")
    import velquist

    truth = CALIBRATE_TRUTH
    frame = calibrant_frame(tmp_path)
    p = run("calibrate", frame, "--calibrant", "CeO2", "--energy", 12.398419843320026 / 0.7,
            "--pixel-size", 172, "-o", tmp_path / "c.poni", "--png", tmp_path / "c.png")
    assert p.returncode == 0, p.stderr
    poni = velquist.Integrator(str(tmp_path / "c.poni"))  # the module reads it
    from velquist_tools.poni import read_poni

    got = read_poni(tmp_path / "c.poni")
    assert got["distance"] == pytest.approx(truth["distance"], rel=5e-3)
    assert got["poni1"] == pytest.approx(truth["poni1"], abs=2 * 172e-6)
    assert got["poni2"] == pytest.approx(truth["poni2"], abs=2 * 172e-6)
    assert poni is not None and (tmp_path / "c.png").exists()


def test_calibrate_low_confidence_has_its_own_exit_status_and_marks_the_poni(tmp_path, monkeypatch, capsys):
    """A geometry the report does not trust: still written (PONI readers skip the
    comment saying so), exit status 3, the warnings and what to try."""
    calibration = pytest.importorskip("velquist_tools.calibration")
    import velquist
    from velquist_tools.cli import EXIT_LOW_CONFIDENCE, build_parser, main

    real = calibration.calibrate

    def doubtful(*args, **kw):
        report = real(*args, **kw)
        assert report.confident  # the frame itself is clean: the doubt is the test's
        report.confident = False
        report.warnings.append("the PONI is uncertain by 0.40 px (one standard deviation; 0.25 px allowed)")
        report.hints = calibration._hints(report.row_order, False)
        return report

    monkeypatch.setattr(calibration, "calibrate", doubtful)
    frame, poni = calibrant_frame(tmp_path), tmp_path / "c.poni"
    status = main(["calibrate", str(frame), "--calibrant", "CeO2", "--wavelength", "0.7",
                   "--pixel-size", "172", "-o", str(poni)])
    out, err = capsys.readouterr()
    assert status == EXIT_LOW_CONFIDENCE and EXIT_LOW_CONFIDENCE not in (0, 1, 2)
    assert "LOW CONFIDENCE" in out and "try: a mask" in out and "--row-order as-stored" in out
    assert err.startswith("velquist calibrate: low confidence: the PONI is uncertain by 0.40 px")
    comments = [line for line in poni.read_text().splitlines() if line.startswith("#")]
    assert any(c.startswith("# LOW CONFIDENCE: the PONI is uncertain by 0.40 px") for c in comments)
    assert velquist.Integrator(str(poni)) is not None  # the module reads past the comment
    help_text = build_parser()._subparsers._group_actions[0].choices["calibrate"].format_help()
    assert f"{EXIT_LOW_CONFIDENCE} when the geometry is low confidence" in " ".join(help_text.split())
