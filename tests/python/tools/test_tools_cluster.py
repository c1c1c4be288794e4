"""The Dask run (a LocalCluster of 2 worker processes) equals the local one bit for bit."""
import os

import fabio
import h5py
import numpy as np
import pytest

from velquist_tools import cluster
from velquist_tools.cluster import integrate_on_cluster, settings_key
from velquist_tools.integrate import Settings, integrate_series

from toolsdata import one_line_error, ring_image, velquist

distributed = pytest.importorskip("dask.distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def test_cluster_run_equals_local_run(tmp_path, poni_file, client):
    paths = []
    for i in range(5):
        image = ring_image(seed=i)
        if i == 3:
            image[:, 7] = -1  # a frame with a gap: its own mask
        paths.append(str(tmp_path / f"f{i}.cbf"))
        fabio.cbfimage.CbfImage(data=image).write(paths[-1])
    broken = str(tmp_path / "broken.cbf")
    with open(broken, "wb") as f:
        f.write(b"###CBF: broken\n")
    stack = str(tmp_path / "stack.h5")
    with h5py.File(stack, "w") as f:
        f["entry/data/data"] = np.stack([ring_image(seed=10 + i) for i in range(4)])
    source = paths[:2] + [broken] + paths[2:] + [stack]
    settings = Settings(bins=40, errors=True)

    local = list(integrate_series(source, poni_file, **settings.as_dict()))
    remote = list(integrate_on_cluster(source, poni_file, settings, client=client, chunk_size=3))
    assert [r.label for r in remote] == [r.label for r in local]
    assert len(remote) == 10
    assert [r.ok for r in remote] == [r.ok for r in local] == [True] * 2 + [False] + [True] * 7
    assert remote[2].error == local[2].error
    for a, b in zip(remote, local):
        if a.ok:
            np.testing.assert_array_equal(a.result.intensity, b.result.intensity)
            np.testing.assert_array_equal(a.result.errors, b.result.errors)
            np.testing.assert_array_equal(a.result.radial, b.result.radial)


def test_failed_task_becomes_one_error_record_per_frame(poni_file, client):
    """A task that fails as a whole (here the integrator cannot be built on the worker)
    is never a lost chunk: each of its frames has an error record, in place."""
    settings = Settings(bins=40, method="no-such-method")
    stack = np.stack([ring_image(seed=s) for s in range(5)])
    remote = list(integrate_on_cluster(stack, poni_file, settings, client=client, chunk_size=2,
                                       retries=0))
    assert [r.label for r in remote] == [f"array[{i}]" for i in range(5)]
    assert all(not r.ok and "Unknown integration method" in r.error for r in remote)


def test_a_worker_lost_mid_run_neither_drops_nor_repeats_frames(poni_file, client):
    import os
    import signal

    settings = Settings(bins=40)
    stack = np.stack([ring_image(seed=s) for s in range(24)])
    local = list(integrate_series(stack, poni_file, **settings.as_dict()))
    victim = sorted(client.scheduler_info()["workers"])[0]
    pid = client.run(os.getpid, workers=[victim])[victim]
    remote = []
    for i, fr in enumerate(integrate_on_cluster(stack, poni_file, settings, client=client,
                                                chunk_size=2)):
        remote.append(fr)
        if i == 0:  # one worker process dies while chunks are queued and running on it
            os.kill(pid, signal.SIGKILL)
    assert [r.label for r in remote] == [r.label for r in local]
    assert all(r.ok for r in remote)
    for a, b in zip(remote, local):
        np.testing.assert_array_equal(a.result.intensity, b.result.intensity)
    client.wait_for_workers(2, timeout=60)  # the nanny brings it back for the next tests


def test_command_line_on_a_scheduler_equals_the_local_command(tmp_path, poni_file, client):
    import subprocess
    import sys

    for i in range(3):
        fabio.cbfimage.CbfImage(data=ring_image(seed=i)).write(str(tmp_path / f"a{i}.cbf"))
    pattern = str(tmp_path / "a*.cbf")
    outputs = {}
    for name, extra in [("local", []), ("dask", ["--scheduler", client.scheduler.address,
                                                 "--chunk-size", "2"])]:
        out = tmp_path / f"{name}.h5"
        p = subprocess.run([sys.executable, "-m", "velquist_tools.cli", "integrate", "--poni",
                            poni_file, "--bins", "30", "-o", str(out), pattern, *extra],
                           capture_output=True, text=True, timeout=240)
        assert p.returncode == 0, p.stderr
        with h5py.File(out, "r") as f:
            outputs[name] = (f["entry/data/intensity"][()], list(f["entry/data/frames"].asstr()))
    np.testing.assert_array_equal(outputs["dask"][0], outputs["local"][0])
    assert outputs["dask"][1] == outputs["local"][1]


def test_worker_integrators_are_keyed_by_the_exact_settings(small_detector):
    """hash(-1.0) == hash(-2.0): a key made with hash() gave a second run the first's cakes."""
    def key(poni=small_detector, mask=None, **kw):
        return settings_key(poni, Settings(**{"bins": 40, "n_azimuthal": 8, **kw}), None, mask)

    assert hash(-1.0) == hash(-2.0)
    assert key(azimuthal_range=(-1, 90)) != key(azimuthal_range=(-2, 90))
    assert key(polarization=0.0) != key(polarization=-0.0)
    assert key(poni={**small_detector, "rot3": 1e-300}) != key()
    mask = np.zeros((4, 5), bool)
    assert key(mask=mask) != key(mask=mask.reshape(5, 4)) != key()
    assert key(azimuthal_range=(-1, 90)) == key(azimuthal_range=(-1.0, 90.0))


def test_a_worker_keeps_only_the_last_few_integrators(small_detector, monkeypatch):
    monkeypatch.setattr(cluster, "_integrators", type(cluster._integrators)())
    stack = np.stack([ring_image(seed=s) for s in range(2)])
    refs = list(cluster.iter_refs(stack))
    keep = cluster.MAX_INTEGRATORS
    settings = [Settings(bins=bins) for bins in range(10, 10 + keep + 3)]
    keys = [settings_key(small_detector, s, None, None) for s in settings + [settings[-keep]]]
    for key, s in zip(keys, settings + [settings[-keep]]):  # the last is used again: kept
        got = cluster._integrate_chunk_here(key, small_detector, s, None, None, refs)
        assert [fr.result.intensity.shape for fr in got] == [(s.bins,)] * 2
    assert list(cluster._integrators) == keys[-keep:]


def test_runs_that_differ_only_where_hash_collides_get_their_own_results(poni_file, client):
    stack = np.stack([ring_image(seed=s) for s in range(3)])
    for low in (-1.0, -2.0):  # one after the other on the same workers
        settings = Settings(bins=30, n_azimuthal=8, azimuthal_range=(low, 90.0))
        local = list(integrate_series(stack, poni_file, **settings.as_dict()))
        remote = list(integrate_on_cluster(stack, poni_file, settings, client=client))
        for a, b in zip(remote, local):
            np.testing.assert_array_equal(a.result.azimuthal, b.result.azimuthal)
            np.testing.assert_array_equal(a.result.intensity, b.result.intensity)


@pytest.fixture
def silent_scheduler():
    """An address that accepts connections and never says a word."""
    import socket
    import threading

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:  # closed at the end of the test
                return

    threading.Thread(target=accept, daemon=True).start()
    yield "tcp://127.0.0.1:%d" % server.getsockname()[1]
    server.close()
    for conn in held:
        conn.close()


def test_a_scheduler_that_never_answers_times_out(tmp_path, poni_file, silent_scheduler):
    fabio.cbfimage.CbfImage(data=ring_image()).write(str(tmp_path / "a.cbf"))
    out = tmp_path / "o.h5"
    out.write_bytes(b"an earlier result")
    p = velquist("integrate", "--poni", poni_file, "-o", out, "--overwrite", tmp_path / "a.cbf",
                 "--scheduler", silent_scheduler, "--scheduler-timeout", "2")
    one_line_error(p, f"the Dask scheduler {silent_scheduler} did not answer within 2 s")
    assert out.read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == sorted(["a.cbf", "o.h5", os.path.basename(poni_file)])
