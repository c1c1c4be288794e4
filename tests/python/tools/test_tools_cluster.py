"""The Dask run (a LocalCluster of 2 worker processes) equals the local one bit for bit."""
import fabio
import h5py
import numpy as np
import pytest

from velquist_tools.cluster import integrate_on_cluster
from velquist_tools.integrate import Settings, integrate_series

from toolsdata import ring_image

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
