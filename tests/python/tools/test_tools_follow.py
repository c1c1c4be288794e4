"""Following sources that a writer thread is still producing: every frame once, in order,
complete files only, and a run ended by the idle timeout, by `stop` or by Ctrl-C."""
import os
import signal
import subprocess
import sys
import threading
import time

import fabio
import h5py
import numpy as np
import pytest

from toolsdata import SHAPE, one_line_error, ring_image
from toolsdata import velquist as run
from velquist_tools import FrameIntegrator
from velquist_tools.writers import NexusWriter
from velquist_tools.integrate import FrameResult

N_FRAMES = 11  # file names cross from one digit to two: natural order is tested
HANG_GUARD_S = 120.0  # only a guard against a hang, never reached when things work
PAUSE_S = 0.15  # a writer's pause in the middle of a file: longer than a poll


def cbf_bytes(seed):
    import io
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "f.cbf")
        fabio.cbfimage.CbfImage(data=ring_image(seed=seed)).write(path)
        with open(path, "rb") as f:
            return f.read()


def write_files_slowly(folder, n, done):
    """Each file written in two halves with a pause between, as a slow detector would."""
    for i in range(n):
        data = cbf_bytes(i)
        with open(folder / f"img_{i}.cbf", "wb") as f:
            f.write(data[:len(data) // 2])
            f.flush()
            time.sleep(PAUSE_S)
            f.write(data[len(data) // 2:])
    done.set()


def write_hdf5(path, n, done, swmr):
    """A stack grown frame by frame: in SWMR mode, or re-opened for every frame."""
    shape = (0,) + SHAPE
    if swmr:
        with h5py.File(path, "w", libver="latest") as f:
            ds = f.create_dataset("entry/data/data", shape, maxshape=(None,) + SHAPE,
                                  dtype=np.int32, chunks=(1,) + SHAPE)
            f.swmr_mode = True
            for i in range(n):
                ds.resize(i + 1, axis=0)
                ds[i] = ring_image(seed=i)
                f.flush()
                time.sleep(PAUSE_S)
    else:
        for i in range(n):
            deadline = time.monotonic() + HANG_GUARD_S
            while True:  # the reader may hold the file for a moment
                try:
                    f = h5py.File(path, "a")
                    break
                except OSError:
                    assert time.monotonic() < deadline
                    time.sleep(0.01)
            with f:
                ds = f.require_dataset("entry/data/data", shape, maxshape=(None,) + SHAPE,
                                       dtype=np.int32, chunks=(1,) + SHAPE)
                ds.resize(i + 1, axis=0)
                ds[i] = ring_image(seed=i)
            time.sleep(PAUSE_S)
    done.set()


@pytest.fixture
def integrator(poni_file):
    return FrameIntegrator(poni_file, bins=30)


def expected(integrator, n):
    return [integrator.integrate(ring_image(seed=i)).intensity for i in range(n)]


def collect_until(series, n, stop):
    """Every result of a followed series; `stop` is set once n have arrived, so that the run
    ends without waiting for the idle timeout."""
    got = []
    for fr in series:
        got.append(fr)
        if len(got) >= n:
            stop.set()
    return got


@pytest.mark.parametrize("kind", ["folder", "pattern", "hdf5-swmr", "hdf5-reopened"])
def test_each_frame_once_in_order_while_written(tmp_path, integrator, kind):
    done, stop = threading.Event(), threading.Event()
    if kind in ("folder", "pattern"):
        folder = tmp_path / "live"
        folder.mkdir()
        source = str(folder) if kind == "folder" else str(folder / "img_*.cbf")
        writer = threading.Thread(target=write_files_slowly, args=(folder, N_FRAMES, done))
        labels = [str(folder / f"img_{i}.cbf") for i in range(N_FRAMES)]
    else:
        path = tmp_path / "live.h5"
        source = f"{path}::/entry/data/data"
        writer = threading.Thread(target=write_hdf5,
                                  args=(path, N_FRAMES, done, kind == "hdf5-swmr"))
        labels = [f"{source}[{i}]" for i in range(N_FRAMES)]
    writer.start()
    try:
        got = collect_until(integrator.series(source, follow=True, idle_timeout=HANG_GUARD_S,
                                              poll_interval=0.02, stop=stop), N_FRAMES, stop)
    finally:
        writer.join()
    assert [fr.label for fr in got] == labels
    assert [fr.error for fr in got] == [None] * N_FRAMES  # no half-written file was read
    for fr, want in zip(got, expected(integrator, N_FRAMES)):
        np.testing.assert_array_equal(fr.result.intensity, want)


def test_idle_timeout_ends_the_run_and_reports_an_unreadable_file_once(tmp_path, integrator):
    folder = tmp_path / "live"
    folder.mkdir()
    (folder / "img_1.cbf").write_bytes(b"###CBF: broken\n")
    (folder / "img_2.cbf").write_bytes(cbf_bytes(2))
    (folder / "img_3.cbf").mkdir()  # no frame, and no reason to keep waiting
    got = list(integrator.series(folder, follow=True, idle_timeout=0.5, poll_interval=0.02))
    assert [(os.path.basename(fr.label), fr.ok) for fr in got] == [("img_1.cbf", False),
                                                                   ("img_2.cbf", True)]
    assert list(integrator.series(tmp_path / "none.h5", follow=True, idle_timeout=0.3)) == []
    # The same for an HDF5 frame whose chunk is damaged: once, and the frames after it read.
    stack = tmp_path / "s.h5"
    with h5py.File(stack, "w") as f:
        ds = f.create_dataset("data", data=np.stack([ring_image(seed=i) for i in range(3)]),
                              chunks=(1,) + SHAPE, compression="gzip")
        ds.id.write_direct_chunk((1, 0, 0), b"not deflate data" * 4)
    got = list(integrator.series(f"{stack}::/data", follow=True, idle_timeout=0.5,
                                 poll_interval=0.02))
    assert [(fr.label[-3:], fr.ok) for fr in got] == [("[0]", True), ("[1]", False),
                                                      ("[2]", True)]


def test_leaving_the_loop_ends_the_reader_without_waiting_for_the_timeout(tmp_path, integrator):
    folder = tmp_path / "live"
    folder.mkdir()
    for i in range(3):
        (folder / f"img_{i}.cbf").write_bytes(cbf_bytes(i))
    with pytest.raises(KeyboardInterrupt):
        for fr in integrator.series(folder, follow=True, idle_timeout=600):
            raise KeyboardInterrupt  # as Ctrl-C in the consuming loop
    reader_alive = [t for t in threading.enumerate() if t.name == "velquist-reader"]
    assert reader_alive == []


@pytest.mark.parametrize("source,kwargs,message", [
    ("{one}", {}, "one frame file cannot grow"),
    (["{live}", "{live}"], {}, "one folder, file pattern or HDF5 file"),
    ("{live}", {"idle_timeout": 0}, "idle_timeout must be a positive number"),
    ("{live}", {"frames": slice(-5, None)}, "without negative bounds"),
], ids=["single-file", "two-sources", "zero-timeout", "negative-range"])
def test_sources_and_settings_that_cannot_be_followed(tmp_path, integrator, source, kwargs,
                                                      message):
    (tmp_path / "live").mkdir()
    (tmp_path / "one.cbf").write_bytes(cbf_bytes(0))
    fmt = dict(one=tmp_path / "one.cbf", live=tmp_path / "live")
    source = [s.format(**fmt) for s in source] if isinstance(source, list) else \
        source.format(**fmt)
    with pytest.raises(ValueError, match=message):
        integrator.series(source, follow=True, **kwargs)
    with pytest.raises(ValueError, match="applies to a followed source"):
        integrator.series(tmp_path / "one.cbf", idle_timeout=5)


@pytest.mark.parametrize("swmr", [False, True], ids=["plain", "swmr"])
def test_nexus_writer_gives_the_same_file_in_swmr_mode(tmp_path, integrator, swmr):
    r = integrator.integrate(ring_image(seed=1), label="b")
    path = tmp_path / "o.h5"
    with NexusWriter(str(path), integrator.poni, integrator.settings, swmr=swmr) as w:
        for fr in (FrameResult("a", error="broken"), FrameResult("b", r), FrameResult("c", r)):
            w.add(fr)
    with h5py.File(path, "r") as f:
        data = f["entry/data"]
        np.testing.assert_array_equal(data["radial"][()], r.radial)
        assert np.isnan(data["intensity"][0]).all()
        np.testing.assert_array_equal(data["intensity"][1:], [r.intensity, r.intensity])
        assert list(data["frame_errors"].asstr()[()]) == ["broken", "", ""]
        assert data["radial"].attrs["units"] and f["entry/process/completed"][()]


def read_live(path):
    """(labels, frames_written) of a NeXus file that is being written, from another process."""
    code = ("import sys, h5py\n"
            "with h5py.File(sys.argv[1], 'r', swmr=True) as f:\n"
            "    n = int(f['entry/process/frames_written'][()])\n"
            "    print(n, *f['entry/data/frames'].asstr()[:n])\n")
    p = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                       timeout=HANG_GUARD_S)
    if p.returncode:
        return None
    n, *labels = p.stdout.split()
    return labels, int(n)


@pytest.mark.parametrize("interrupts", [1, 2], ids=["ctrl-c", "ctrl-c-twice"])
def test_command_follows_and_ctrl_c_leaves_a_valid_file(tmp_path, poni_file, interrupts):
    """One Ctrl-C ends the run after the frames read so far, with the file completed; a
    second one stops it at once (unless the run ended first), with the frames written
    so far intact and the file marked as not completed."""
    folder, out = tmp_path / "live", tmp_path / "out.h5"
    folder.mkdir()
    first = 3
    for i in range(first):
        (folder / f"img_{i}.cbf").write_bytes(cbf_bytes(i))
    proc = subprocess.Popen(
        [sys.executable, "-m", "velquist_tools.cli", "integrate", "--poni", poni_file,
         "--bins", "30", "--follow", "--idle-timeout", str(HANG_GUARD_S), "-o", str(out),
         str(folder)], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + HANG_GUARD_S
        seen = None
        while seen is None or seen[1] < first:  # the file is readable while it grows
            assert time.monotonic() < deadline and proc.poll() is None
            seen = read_live(out) if out.exists() else None
            time.sleep(0.05)
        shown = run("show", out, "--frame", "-1", "-o", tmp_path / "live.png")
        assert shown.returncode == 0, shown.stderr  # a picture of the last frame written
        (folder / f"img_{first}.cbf").write_bytes(cbf_bytes(first))
        for _ in range(interrupts):
            proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=HANG_GUARD_S)
    finally:
        proc.kill()
    assert proc.returncode in ((0,) if interrupts == 1 else (0, 130)), stderr
    assert "Traceback" not in stderr
    with h5py.File(out, "r") as f:
        written = int(f["entry/process/frames_written"][()])
        labels = list(f["entry/data/frames"].asstr()[:written])
        assert bool(f["entry/process/completed"][()]) is (proc.returncode == 0)
        assert f["entry/data/intensity"].shape[0] in (written, written + 1)
        assert not np.isnan(f["entry/data/intensity"][:written]).any()
    # The frames so far, in order; the one written just before Ctrl-C may or may not be in.
    assert labels in ([str(folder / f"img_{i}.cbf") for i in range(n)]
                      for n in (first, first + 1))


@pytest.mark.parametrize("args,message", [
    (["{live}", "{live}"], "--follow takes one folder"),
    (["{live}", "-o", "{live}/out.h5"], "would be read as a frame"),
    (["{live}", "--dask-workers", "2"], "--follow integrates on this machine"),
], ids=["two-inputs", "output-inside", "dask"])
def test_follow_command_errors(tmp_path, poni_file, args, message):
    (tmp_path / "live").mkdir()
    args = [a.format(live=tmp_path / "live") for a in args]
    out = [] if "-o" in args else ["-o", str(tmp_path / "o.h5")]
    one_line_error(run("integrate", "--poni", poni_file, "--follow", "--idle-timeout", "1",
                       *out, *args), message)
    one_line_error(run("integrate", "--poni", poni_file, "--idle-timeout", "1", "-o",
                       tmp_path / "o.h5", tmp_path / "live"), "--idle-timeout applies to --follow")


def test_hdf5_frames_that_fail_while_the_writer_holds_the_file_are_read_again(
        tmp_path, integrator, monkeypatch):
    """A writer that re-opens the file for each frame can take it between the look at its
    structure and the reading of its frames: those frames are read at the next poll. A
    backlog is read a few frames at a time."""
    from velquist_tools import follow
    from velquist_tools.frames import FrameError

    path = tmp_path / "s.h5"
    with h5py.File(path, "w") as f:
        f["data"] = np.stack([ring_image(seed=i) for i in range(20)])
    real, calls = follow.read_refs, []

    def held_once(refs, row_order):
        items = list(real(refs, row_order))
        calls.append(len(items))
        if len(calls) == 1:  # the file was taken by its writer after the first frame
            items[1:] = [FrameError(r.label, "unable to lock file") for r in refs[1:]]
        return iter(items)

    monkeypatch.setattr(follow, "read_refs", held_once)
    stop = threading.Event()
    got = collect_until(integrator.series(f"{path}::/data", follow=True,
                                          idle_timeout=HANG_GUARD_S, poll_interval=0.02,
                                          stop=stop), 20, stop)
    assert [fr.label for fr in got] == [f"{path}::/data[{i}]" for i in range(20)]
    assert [fr.error for fr in got] == [None] * 20
    assert calls == [follow.MAX_FRAMES_PER_LOOK] * 3 + [3]  # 1 + 8 + 8 + 3 frames taken
    for fr, want in zip(got, expected(integrator, 20)):
        np.testing.assert_array_equal(fr.result.intensity, want)
