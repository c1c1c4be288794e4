"""Requests that could exhaust the machine: tables too large to build, frames
whose geometry does not fit in memory, and worker pools beyond the machine's
default thread limit."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR

ESTIMATE = (r"^lookup table too large: an estimated \d+ entries need about [\d.]+ [MG]iB, "
            r"more than the [\d.]+ [MG]iB of memory available$")
SHAPE = (50, 60)  # 3,000 pixels, as in the report that a million bins took 2.3 GB


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def image():
    return np.random.default_rng(0).random(SHAPE) * 100


def multi(img, n):
    a, b = make(radial_range=(0.0, 0.1)), make(radial_range=(0.0, 0.1))
    return velquist.MultiIntegrator([a, b]).integrate1d([img, img], n)


# Bin counts whose tables would need from tens of gigabytes to terabytes on
# 3,000 pixels: refused before any of it is allocated, on any machine.
@pytest.mark.parametrize(
    "method, call",
    [
        ("pixel_split", lambda integ, img: integ.integrate1d(img, 10**9)),
        ("pixel_split", lambda integ, img: integ.integrate1d(img, 10**9, errors=True)),
        ("pixel_split", lambda integ, img: integ.integrate2d(img, 10**5, 10**4)),
        ("counting", lambda integ, img: integ.integrate1d(img, 4 * 10**9)),
        ("counting", lambda integ, img: integ.integrate2d(img, 10**5, 4 * 10**4)),
        ("supersampled", lambda integ, img: integ.integrate1d(img, 10**9)),
        ("supersampled", lambda integ, img: integ.integrate2d(img, 10**5, 10**4)),
        ("pixel_split", lambda integ, img: multi(img, 10**9)),
        ("pixel_split", lambda integ, img: integ.batch1d([img], 10**9)[0].error),
    ],
    ids=["split-1d", "split-1d-errors", "split-2d", "counting-1d", "counting-2d", "supersampled-1d",
         "supersampled-2d", "multi", "batch-item"],
)
def test_a_table_that_cannot_fit_is_refused_naming_its_estimate(method, call):
    integ = make(method=method)
    img = image()
    try:
        outcome = call(integ, img)
    except ValueError as e:
        outcome = str(e)
    assert isinstance(outcome, str) and re.match(ESTIMATE, outcome), outcome
    # Nothing was half built: the integrator goes on working.
    assert len(integ.integrate1d(img, 100).intensity) == 100


def test_a_large_detector_with_ordinary_bins_is_not_refused():
    integ = velquist.Integrator.from_poni_dict(
        {"pixel1": 75e-6, "pixel2": 75e-6, "distance": 0.2, "poni1": 0.04, "poni2": 0.04})
    result = integ.integrate1d(np.ones((1024, 1024)), 10_000)
    assert len(result.intensity) == 10_000


# A frame whose geometry arrays do not fit in memory: the process's address
# space is capped just above what it already holds, so that a 4000 × 4000
# frame fits but its six per-pixel arrays (768 MiB) do not.
OUT_OF_MEMORY_CHILD = r"""
import json, resource, sys
import numpy as np
import velquist

integ = velquist.Integrator.from_poni_dict(json.loads(sys.argv[1]))
small = np.ones((20, 30))
# Start the pool's threads before the cap, so that it only meets the arrays.
integ.batch1d([np.ones((500, 500))], 50)
integ.integrate1d(small, 50)
huge = np.ones((4000, 4000))
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))

out = {}
try:
    integ.integrate1d(huge, 50)
    out["huge"] = "integrated"
except BaseException as e:
    out["huge"] = f"{type(e).__name__}: {e}"
out["next"] = len(integ.integrate1d(small, 50).intensity)
integ.set_unit("2th_deg")
out["setter"] = integ.get_unit()
records = integ.batch1d([huge, small], 50)
out["batch"] = [[r.filename, r.error] for r in records]
print(json.dumps(out))
"""


def test_a_frame_whose_geometry_does_not_fit_fails_alone():
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, json.dumps(SMALL_DETECTOR)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["huge"] == "MemoryError: out of memory"
    assert out["next"] == 50  # the geometry lock is not poisoned
    assert out["setter"] == "2th_deg"
    assert out["batch"] == [["array[0]", "out of memory"], ["array[1]", None]]


# oneTBB limits all pools together to the machine's processors unless told
# otherwise, and then says so on stderr (once per process, hence a child).
POOLS_CHILD = r"""
import json, os, sys
import velquist

integ = velquist.Integrator.from_poni_dict(json.loads(sys.argv[1]))
threads = max(os.cpu_count() or 1, 2)
results = integ.batch1d(sys.argv[2:], 40, num_workers=3, num_threads=threads)
assert all(r.is_ok() for r in results), [r.error for r in results]
list(integ.batch1d_iter(sys.argv[2:], 40, num_workers=3, num_threads=threads))
"""


def test_worker_pools_beyond_the_processor_count_write_nothing_to_stderr(tmp_path):
    paths = []
    for i in range(6):
        path = tmp_path / f"f{i}.tif"
        tifffile.imwrite(path, np.full((40, 30), 10 + i, dtype=np.uint32))
        paths.append(str(path))
    run = subprocess.run([sys.executable, "-c", POOLS_CHILD, json.dumps(SMALL_DETECTOR), *paths],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
