"""The `velquist integrate` command on damaged inputs and on a folder still being written:
one bad file is one failed frame, labels and result rows always match, no run hangs."""
import io
import os
import subprocess
import sys
import threading
import time

import fabio
import h5py
import numpy as np
import tifffile

from toolsdata import ring_image

VELQUIST = [sys.executable, "-m", "velquist_tools.cli"]
HANG_GUARD_S = 240  # only ends a hung run; sound runs of these files take seconds


def run(*args):
    return subprocess.run(VELQUIST + [str(a) for a in args], capture_output=True,
                          timeout=HANG_GUARD_S)


def cbf_bytes(seed):
    return _written(lambda p: fabio.cbfimage.CbfImage(data=ring_image(seed=seed)).write(p), "cbf")


def edf_bytes(seed):
    return _written(lambda p: fabio.edfimage.EdfImage(
        data=ring_image(seed=seed).astype(np.float32)).write(p), "edf")


def tiff_bytes(seed):
    buf = io.BytesIO()
    tifffile.imwrite(buf, ring_image(seed=seed).astype(np.uint16))
    return buf.getvalue()


def _written(write, ext):
    path = f"/dev/shm/velquist-cli-test-{os.getpid()}-{threading.get_ident()}.{ext}"
    write(path)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def nexus_rows(path):
    with h5py.File(path, "r") as f:
        d = f["entry/data"]
        return (list(d["frames"].asstr()[()]), list(d["frame_errors"].asstr()[()]),
                d["intensity"][()])


def test_bad_files_among_a_folder_are_failed_frames(tmp_path, poni_file):
    scan = tmp_path / "scan"
    scan.mkdir()
    (scan / "a.cbf").write_bytes(cbf_bytes(0))
    (scan / "b.cbf").write_bytes(cbf_bytes(1)[:700])  # cut inside its header
    (scan / "c.edf").write_bytes(edf_bytes(2)[:3000])
    with h5py.File(scan / "d.h5", "w") as f:
        f["data"] = np.stack([ring_image(seed=s) for s in range(3)])
    with open(scan / "d.h5", "r+b") as f:
        f.truncate(2500)
    (scan / "e.tif").write_bytes(tiff_bytes(4)[:2000])
    (scan / os.fsdecode(b"f\xe9.cbf")).write_bytes(cbf_bytes(5))
    os.mkfifo(scan / "g.cbf")
    out = tmp_path / "out.h5"
    p = run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", out, scan)
    stderr = p.stderr.decode("utf-8", "replace")
    assert p.returncode == 1, stderr
    assert "Traceback" not in stderr and "5 of 7 frames failed" in stderr
    labels, errors, intensity = nexus_rows(out)
    assert len(labels) == len(errors) == len(intensity) == 7
    assert [os.path.basename(x) for x in labels] == ["a.cbf", "b.cbf", "c.edf", "d.h5", "e.tif",
                                                     "f\\xe9.cbf", "g.cbf"]
    for label, error, row in zip(labels, errors, intensity):
        if label.endswith(("a.cbf", "f\\xe9.cbf")):
            assert error == "" and np.isfinite(row).any()
        else:
            assert error.startswith(label) and "Error" not in error, error


def test_brackets_in_an_input_path_are_part_of_its_name(tmp_path, poni_file):
    sub = tmp_path / "sub[1]"
    sub.mkdir()
    (sub / "frame.cbf").write_bytes(cbf_bytes(0))
    p = run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", tmp_path / "txt",
            sub / "frame.cbf")
    assert p.returncode == 0, p.stderr
    assert os.listdir(tmp_path / "txt") == ["frame.xy"]


def _write_slowly(folder, files, stop, held):
    """Writes each file in pieces, as a detector writes: header first, the data later.
    The last file stays incomplete until ``stop`` is set (``held`` tells when)."""
    for k, (name, data) in enumerate(files):
        with open(os.path.join(folder, name), "wb") as f:
            for cut in (len(data) // 10, len(data) // 2, len(data)):
                if k == len(files) - 1 and cut == len(data):
                    held.set()
                    stop.wait(HANG_GUARD_S)
                f.write(data[f.tell():cut])
                f.flush()
                time.sleep(0.3)


def test_a_folder_being_written_never_hangs_and_never_passes_an_incomplete_file(tmp_path,
                                                                               poni_file):
    scan = tmp_path / "scan"
    scan.mkdir()
    (scan / "f00.cbf").write_bytes(cbf_bytes(0))
    makers = [cbf_bytes, edf_bytes, tiff_bytes]
    files = [(f"f{i:02d}.{['cbf', 'edf', 'tif'][i % 3]}", makers[i % 3](i)) for i in range(1, 13)]
    stop, held = threading.Event(), threading.Event()
    writer = threading.Thread(target=_write_slowly, args=(str(scan), files, stop, held),
                              daemon=True)
    writer.start()
    runs = []

    def integrate_now(expected_status):
        out = tmp_path / f"run{len(runs)}.h5"
        p = run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", out, scan)
        assert p.returncode in expected_status and b"Traceback" not in p.stderr, p.stderr
        runs.append(nexus_rows(out))

    try:
        while not held.is_set():  # files in every state of being written
            integrate_now((0, 1))
        integrate_now((1,))  # the last file is certainly incomplete now
    finally:
        stop.set()
        writer.join(HANG_GUARD_S)
    p = run("integrate", "--poni", poni_file, "--bins", 40, "-q", "-o", tmp_path / "all.h5", scan)
    assert p.returncode == 0, p.stderr
    labels, errors, intensity = nexus_rows(tmp_path / "all.h5")
    complete = dict(zip(labels, intensity))
    seen_failed = 0
    for run_labels, run_errors, run_intensity in runs:
        assert len(run_labels) == len(run_errors) == len(run_intensity)
        for label, error, row in zip(run_labels, run_errors, run_intensity):
            if error:
                seen_failed += 1
            else:  # integrated as good: it must be the complete file's pattern
                np.testing.assert_array_equal(row, complete[label], err_msg=label)
    assert seen_failed, "no run met an incomplete file"
