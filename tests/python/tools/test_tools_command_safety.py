"""The `velquist` command with hostile arguments: outputs that are inputs, existing outputs,
selections of nothing, absurd numbers, full disks. Each case checks the exit status, what
was written and what was left untouched."""
import hashlib
import os
import sys

import fabio
import h5py
import numpy as np
import pytest

from toolsdata import one_line_error, ring_image, velquist

SHAPE = (40, 56)


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def listing(folder):
    """Every file under a folder, hidden ones included, with its content digest."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            out[os.path.relpath(path, folder)] = digest(path) if os.path.isfile(path) else "link"
    return out


@pytest.fixture
def work(tmp_path, poni_file):
    """A folder with a PONI file, three CBF frames, a 3-frame HDF5 stack, a mask and a TIFF."""
    os.replace(poni_file, tmp_path / "det.poni")
    (tmp_path / "scan").mkdir()
    for i in range(3):
        fabio.cbfimage.CbfImage(data=ring_image(seed=i)).write(str(tmp_path / f"scan/img_{i}.cbf"))
    with h5py.File(tmp_path / "stack.h5", "w") as f:
        f["entry/data/data"] = np.stack([ring_image(seed=10 + i) for i in range(3)])
    with h5py.File(tmp_path / "empty.h5", "w") as f:
        f["entry/data/data"] = np.zeros((0,) + SHAPE, np.int32)
    fabio.edfimage.EdfImage(data=np.zeros(SHAPE, np.uint8)).write(str(tmp_path / "mask.edf"))
    fabio.tifimage.TifImage(data=ring_image().astype(np.uint16)).write(str(tmp_path / "frame.tif"))
    return tmp_path


# --- outputs that are inputs ---------------------------------------------------------------

def _links(work):
    os.symlink("stack.h5", work / "alias.h5")
    os.link(work / "det.poni", work / "geometry.nxs")  # a hard link under an output's name
    os.link(work / "mask.edf", work / "mask.h5")
    (work / "out").mkdir()
    os.symlink("../scan/img_1.cbf", work / "out/img_1.xy")
    os.link(work / "det.poni", work / "out/stack_00001.xy")


@pytest.mark.parametrize("args,refused", [
    (["integrate", "--poni", "det.poni", "-o", "stack.h5", "stack.h5"], "the input stack.h5"),
    (["integrate", "--poni", "det.poni", "-o", "alias.h5", "scan", "stack.h5"],
     "the input stack.h5"),
    (["integrate", "--poni", "det.poni", "-o", "scan/../stack.h5", "stack.h5::/entry/data/data"],
     "the input stack.h5"),
    (["integrate", "--poni", "det.poni", "-o", "geometry.nxs", "scan"], "the PONI file det.poni"),
    (["integrate", "--poni", "det.poni", "--mask", "mask.edf", "-o", "mask.h5", "scan"],
     "the mask mask.edf"),
    (["integrate", "--poni", "det.poni", "-o", "out", "scan"], "the input scan/img_1.cbf"),
    (["integrate", "--poni", "det.poni", "-o", "out", "stack.h5"], "the PONI file det.poni"),
    (["show", "frame.tif", "-o", "./frame.tif"], "the input frame.tif"),
    (["show", "frame.tif", "--poni", "det.poni", "-o", "det.poni"], "the PONI file det.poni"),
    (["calibrate", "frame.tif", "--calibrant", "CeO2", "--wavelength", "1", "--pixel-size", "100",
      "-o", "scan/../frame.tif"], "the image frame.tif"),
    (["calibrate", "frame.tif", "--calibrant", "CeO2", "--wavelength", "1", "--pixel-size", "100",
      "--mask", "mask.edf", "-o", "c.poni", "--png", "mask.h5"], "the mask mask.edf"),
    (["calibrate", "frame.tif", "--calibrant", "CeO2", "--wavelength", "1", "--pixel-size", "100",
      "-o", "c.poni", "--png", "./c.poni"], "-o c.poni"),
], ids=["nexus-is-input", "symlink", "relative-path", "hard-link-to-poni", "hard-link-to-mask",
        "folder-holds-a-link-to-an-input", "folder-holds-a-link-to-the-poni", "show-input",
        "show-poni", "calibrate-image", "calibrate-png-is-mask", "calibrate-png-is-poni-output"])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(work, args, refused):
    _links(work)
    before = listing(work)
    p = velquist(*args, cwd=work)
    one_line_error(p, "refusing to write over it", refused)
    assert listing(work) == before


def test_the_files_behind_external_links_are_inputs_too(tmp_path):
    """An Eiger-style master holds links only: its data files must not become outputs."""
    from velquist_tools.cli import _linked_files
    from velquist_tools.frames import FrameRef

    with h5py.File(tmp_path / "data_000001.h5", "w") as f:
        f["entry/data/data"] = np.ones((2,) + SHAPE, np.int32)
    with h5py.File(tmp_path / "master.h5", "w") as f:
        f["entry/data/data_000001"] = h5py.ExternalLink("data_000001.h5", "/entry/data/data")
    refs = [FrameRef(path=str(tmp_path / "master.h5"), dataset="/entry/data/data_000001", index=i)
            for i in range(2)]
    found = _linked_files(refs)
    assert len(found) == 1 and os.path.samefile(found[0], tmp_path / "data_000001.h5")


def test_a_pattern_folder_may_hold_inputs_it_would_not_write_over(work):
    """The folder of the frames is a fine output folder: the patterns get other names."""
    p = velquist("integrate", "--poni", "det.poni", "-q", "-o", "scan", "scan", cwd=work)
    assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(work / "scan")) == [f"img_{i}.{e}" for i in range(3)
                                                  for e in ("cbf", "xy")]


def test_an_output_link_writes_its_target_and_a_device_is_refused(work):
    (work / "results").mkdir()
    os.symlink("results/o.h5", work / "o.h5")  # a link to a file not written yet
    os.symlink(os.devnull, work / "null.h5")
    p = velquist("integrate", "--poni", "det.poni", "-q", "-o", "o.h5", "scan", cwd=work)
    assert p.returncode == 0, p.stderr
    assert os.path.islink(work / "o.h5")
    with h5py.File(work / "results/o.h5", "r") as f:
        assert f["entry/data/intensity"].shape[0] == 3
    p = velquist("integrate", "--poni", "det.poni", "--overwrite", "-o", "null.h5", "scan",
                 cwd=work)
    one_line_error(p, "null.h5 is not a regular file: refusing to replace it")
    assert os.readlink(work / "null.h5") == os.devnull


# --- existing outputs ------------------------------------------------------------------------

@pytest.mark.parametrize("output,existing", [("o.h5", "o.h5"), ("txt", "txt/img_1.xy")],
                         ids=["nexus", "text"])
def test_an_existing_output_needs_overwrite(work, output, existing):
    os.makedirs(work / "txt")
    (work / existing).write_bytes(b"an earlier result")
    p = velquist("integrate", "--poni", "det.poni", "-o", output, "scan", cwd=work)
    one_line_error(p, "exists: give --overwrite")
    assert (work / existing).read_bytes() == b"an earlier result"
    p = velquist("integrate", "--poni", "det.poni", "-q", "--overwrite", "-o", output, "scan",
                 cwd=work)
    assert p.returncode == 0, p.stderr
    assert (work / existing).read_bytes() != b"an earlier result"
    assert not [n for n in os.listdir(work / os.path.dirname(existing)) if n.startswith(".")]


def test_overwrite_drops_the_earlier_pattern_of_a_frame_that_now_fails(work):
    assert velquist("integrate", "--poni", "det.poni", "-q", "-o", "txt", "scan",
                    cwd=work).returncode == 0
    (work / "scan/img_1.cbf").write_bytes(b"###CBF: cut short\n")
    p = velquist("integrate", "--poni", "det.poni", "-q", "--overwrite", "-o", "txt", "scan",
                 cwd=work)
    assert p.returncode == 1
    assert sorted(os.listdir(work / "txt")) == ["img_0.xy", "img_2.xy"]


def test_nexus_records_a_clean_end(work):
    p = velquist("integrate", "--poni", "det.poni", "-q", "-o", "o.nxs", "scan", "stack.h5",
                 cwd=work)
    assert p.returncode == 0, p.stderr
    with h5py.File(work / "o.nxs", "r") as f:
        process = f["entry/process"]
        assert process["frames_expected"][()] == process["frames_written"][()] == 6
        assert process["completed"][()]
    assert sorted(n for n in os.listdir(work) if n.startswith(".")) == []


# --- selections of nothing, absurd numbers, one geometry error ---------------------------------

@pytest.mark.parametrize("args,message", [
    (["--frames", "10:20", "stack.h5"], "stack.h5: no frame selected with --frames 10:20"),
    (["stack.h5::/entry/data/data[2:1]"], "stack.h5::/entry/data/data[2:1]: no frame selected"),
    (["empty.h5"], "empty.h5: no frame selected"),
    (["--frames", "5:", "scan", "stack.h5"], "stack.h5: no frame selected with --frames 5:"),
], ids=["range-past-the-end", "empty-range", "dataset-of-no-frames", "one-input-of-two"])
def test_selecting_no_frame_is_an_error(work, args, message):
    p = velquist("integrate", "--poni", "det.poni", "-o", "o.h5", *args, cwd=work)
    one_line_error(p, message)
    assert not os.path.exists(work / "o.h5")


@pytest.mark.parametrize("args,message", [
    (["--polarization", "nan"], "polarization must be a number from -1 to 1, not nan"),
    (["--polarization", "inf"], "not inf"),
    (["--polarization", "1e308"], "not 1e+308"),
    (["--polarization", "-1.5"], "not -1.5"),
    (["--threads", "100000"], "argument --threads: must be at most"),
    (["--workers", "100000"], "argument --workers: must be at most"),
    (["--scheduler-timeout", "0"], "argument --scheduler-timeout: must be a positive number"),
], ids=["polarization-nan", "polarization-inf", "polarization-huge", "polarization-below-minus-1",
        "threads", "workers", "timeout"])
def test_absurd_integrate_values_are_refused(work, args, message):
    p = velquist("integrate", "--poni", "det.poni", "-o", "o.h5", *args, "scan", cwd=work)
    assert p.returncode == 2 and message in p.stderr.splitlines()[-1], p.stderr
    assert "Traceback" not in p.stderr and "panicked" not in p.stderr
    assert not os.path.exists(work / "o.h5")


@pytest.mark.parametrize("option,value", [
    ("--pixel-size", "1e-300"), ("--pixel-size", "0"), ("--pixel-size", "nan"),
    ("--pixel-size", "1e300"), ("--wavelength", "inf"), ("--wavelength", "-1"),
], ids=["pixel-tiny", "pixel-zero", "pixel-nan", "pixel-huge", "wavelength-inf",
        "wavelength-negative"])
def test_absurd_calibrate_values_are_refused(work, option, value):
    args = {"--pixel-size": "100", "--wavelength": "1", option: value}
    p = velquist("calibrate", "frame.tif", "--calibrant", "CeO2", *sum(args.items(), ()),
                 "-o", "c.poni", cwd=work)
    one_line_error(p, option)
    assert not os.path.exists(work / "c.poni")


def test_a_geometry_error_is_one_message_not_one_per_frame(work, write_poni, small_detector):
    small_detector["distance"] = 0.0
    poni = write_poni(small_detector)
    p = velquist("integrate", "--poni", poni, "-o", "o.h5", "scan", "stack.h5", cwd=work)
    one_line_error(p, "distance must be positive")
    assert not os.path.exists(work / "o.h5")


# --- full disks --------------------------------------------------------------------------------

# The run, in a process whose files may not grow past a limit: writes past it fail with EFBIG,
# as they fail with ENOSPC on a full disk. "unclaimed" switches off the space claimed ahead of
# each frame, so that the failure comes from inside HDF5.
LIMITED = """
import resource, signal, sys
limit = int(sys.argv[1])
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
from velquist_tools import cli, writers
if sys.argv[2] == "unclaimed":
    writers.NexusWriter._reserve = lambda self, r: None
sys.exit(cli.main(sys.argv[3:]))
"""


def _limited_run(work, limit, how, output, *extra):
    import subprocess

    with h5py.File(work / "long.h5", "w") as f:
        f["data"] = np.random.default_rng(0).integers(0, 100, (40,) + SHAPE, dtype=np.int32)
    return subprocess.run([sys.executable, "-c", LIMITED, str(limit), how, "integrate",
                           "--poni", "det.poni", "--bins", "1000", "--errors", "-o", output,
                           "long.h5", *extra], capture_output=True, text=True, cwd=work,
                          timeout=240)


def _check_stopped_cleanly(p, folder, output, readable=True):
    """Exit 2 with one line naming the frames written; the file holds exactly those frames,
    each whole, and says the run did not complete; no temporary file is left."""
    one_line_error(p, "stopped at frame", "frames were written before")
    assert "Fatal" not in p.stderr and "Traceback" not in p.stderr
    assert not [n for n in os.listdir(folder) if n.startswith(".")]
    if not readable:
        return
    written = int(p.stderr.split("; ")[-1].split()[0])
    assert written > 0
    with h5py.File(output, "r") as f:
        process, data = f["entry/process"], f["entry/data"]
        assert not process["completed"][()]
        assert process["frames_written"][()] == written and process["frames_expected"][()] == 40
        assert data["intensity"].shape[0] == data["frames"].shape[0] == written
        assert list(data["frame_errors"].asstr()[()]) == [""] * written
        assert not np.isnan(data["intensity"][()]).all(axis=1).any()


def test_a_full_disk_stops_the_nexus_file_between_frames(work):
    p = _limited_run(work, 400_000, "claimed", "o.h5")
    assert "File too large" in p.stderr
    _check_stopped_cleanly(p, work, work / "o.h5")


def test_a_full_disk_keeps_the_earlier_output_when_nothing_was_written(work):
    (work / "o.h5").write_bytes(b"an earlier result")
    p = _limited_run(work, 30_000, "claimed", "o.h5", "--overwrite")
    assert p.returncode == 2 and "0 frames were written" in p.stderr, p.stderr
    assert not [n for n in os.listdir(work) if n.startswith(".")]
    assert (work / "o.h5").read_bytes() == b"an earlier result"


@pytest.fixture
def small_disk(tmp_path):
    """A 320 KiB file system (root only: a tmpfs mounted for the test)."""
    import subprocess

    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=320k", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("how", ["claimed", "unclaimed"])
def test_a_really_full_disk_ends_cleanly(work, small_disk, how):
    p = _limited_run(work, 0, how, small_disk / "o.h5")
    assert "No space left on device" in p.stderr
    # Inside HDF5 the failure can leave the file unreadable; the run still ends cleanly.
    _check_stopped_cleanly(p, small_disk, small_disk / "o.h5", readable=how == "claimed")
