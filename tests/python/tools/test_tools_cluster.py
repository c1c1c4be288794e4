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
                                       dashboard_address=None)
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
