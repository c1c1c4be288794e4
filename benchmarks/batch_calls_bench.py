"""Resident memory over many batch calls.

    PYTHONPATH=<build dir> python benchmarks/batch_calls_bench.py [--calls 5000] [--every 1000]

Writes two small TIFF frames, then calls batch1d on them --calls times with
two workers of two threads each (the thread pools of a batch's workers are
oneTBB arenas), and batch1d_iter as many times, printing the resident memory
(VmRSS) every --every calls and the growth per call. Worker arenas are
reused across calls, so memory must stay flat: a fresh arena per worker per
call costs about 8 KiB that oneTBB never gives back.
"""
import argparse
import os
import tempfile

import numpy as np
import tifffile

import velquist

GEOMETRY = {
    "pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.002, "poni2": 0.003,
    "rot1": 0.0, "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10,
}


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def run(name, call, calls, every):
    call()  # tables, pools and caches before the baseline
    base = rss_kib()
    print(f"\n{name}: {calls} calls")
    print(f"{'calls':>8}{'RSS MiB':>10}{'growth KiB':>12}")
    for done in range(1, calls + 1):
        call()
        if done % every == 0:
            now = rss_kib()
            print(f"{done:>8}{now / 1024:>10.1f}{now - base:>12}")
    growth = rss_kib() - base
    print(f"growth per call: {growth * 1024 / calls:.0f} bytes")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--every", type=int, default=1000)
    args = parser.parse_args()
    integ = velquist.Integrator.from_poni_dict(GEOMETRY)
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for i in range(2):
            path = os.path.join(folder, f"f{i}.tif")
            tifffile.imwrite(path, np.full((40, 50), 100 + i, dtype=np.uint32))
            paths.append(path)
        run("batch1d", lambda: integ.batch1d(paths, 50, num_workers=2, num_threads=2), args.calls, args.every)
        run("batch1d_iter", lambda: list(integ.batch1d_iter(paths, 50, num_workers=2, num_threads=2)),
            args.calls, args.every)


if __name__ == "__main__":
    main()
