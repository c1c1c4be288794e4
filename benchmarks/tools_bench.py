"""The workflow layer against the loop a user writes today, its series path, memory, Dask.

1. ``velquist integrate`` over N frames of 1 megapixel (a folder of CBF files and
   one HDF5 stack) against the loop: read with fabio or h5py, flip, convert,
   ``integrate1d``, ``np.savetxt``. Both write one text pattern per frame. Beside
   them the decode-only rate: the same reads and nothing else, run as a script of
   its own (the lower bound of both on one reader thread).
2. The layer's series path (``FrameIntegrator.series``) on the same frames, from the HDF5
   stack and from a list of arrays in memory, with the tables built beforehand; with
   ``--compare-layer DIR`` also the layer found in DIR (a ``src`` folder of another
   commit), taking turns with the installed one in the same run.
3. Resident memory while a long HDF5 stack streams through the layer into a NeXus file.
4. The same integration on a 2-worker Dask LocalCluster against the local run,
   and the overhead per chunk (from two chunk sizes).
5. Dark, flat and monitor: the engine's time per frame on 2048 × 2048 frames, 1000 bins,
   pixel splitting, tables built beforehand, in groups of 8 frames (as a series sends
   them), with each correction against the plain integration; and each error model
   against plain Poisson errors.

    python benchmarks/tools_bench.py [--frames 200] [--stack 10000] [--workdir DIR]
                                     [--skip cli series memory dask corrections]
                                     [--compare-layer DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from end_to_end import GEOMETRY, poni_file_text, synthetic_calibrant_image  # noqa: E402

SHAPE = (1024, 1024)
BINS = 1000


def make_data(workdir, n):
    import fabio
    import h5py
    import hdf5plugin

    rng = np.random.default_rng(1)
    base = synthetic_calibrant_image(GEOMETRY, SHAPE)
    folder = os.path.join(workdir, "cbf")
    os.makedirs(folder, exist_ok=True)
    stack_path = os.path.join(workdir, "stack.h5")
    with h5py.File(stack_path, "w") as f:
        ds = f.create_dataset("entry/data/data", (n,) + SHAPE, dtype=np.int32,
                              chunks=(1,) + SHAPE, **hdf5plugin.Bitshuffle(cname="lz4"))
        for i in range(n):
            frame = rng.poisson(base).astype(np.int32)
            frame[500:517] = -1
            ds[i] = frame
            fabio.cbfimage.CbfImage(data=frame).write(os.path.join(folder, f"f_{i:05d}.cbf"))
    poni = os.path.join(workdir, "g.poni")
    with open(poni, "w") as f:
        f.write(poni_file_text(GEOMETRY))
    return folder, stack_path, poni


USER_LOOP = r"""
import os, sys
import numpy as np
import velquist

kind, source, poni, out, bins = sys.argv[1:6]
os.makedirs(out, exist_ok=True)
integ = velquist.Integrator(poni, unit="2th_deg")
if kind == "cbf":
    import fabio
    frames = (fabio.open(os.path.join(source, name)).data for name in sorted(os.listdir(source)))
else:
    import h5py, hdf5plugin
    ds = h5py.File(source, "r")["entry/data/data"]
    frames = (ds[i] for i in range(ds.shape[0]))
for i, data in enumerate(frames):
    frame = np.ascontiguousarray(data[::-1], dtype=np.float64)
    r = integ.integrate1d(frame, int(bins), errors=True)
    np.savetxt(os.path.join(out, f"{i:05d}.xye"), np.column_stack([r.radial, r.intensity, r.errors]))
"""


DECODE_ONLY = r"""
import os, sys
kind, source = sys.argv[1:3]
if kind == "cbf":
    import fabio
    for name in sorted(os.listdir(source)):
        fabio.open(os.path.join(source, name)).data
else:
    import h5py, hdf5plugin
    ds = h5py.File(source, "r")["entry/data/data"]
    for i in range(ds.shape[0]):
        ds[i]
"""


def decode_only(kind, source):
    subprocess.run([sys.executable, "-c", DECODE_ONLY, kind, source], check=True)


def user_loop(kind, source, poni, out):
    """What a user writes today, frame by frame, run as its own script like the command."""
    subprocess.run([sys.executable, "-c", USER_LOOP, kind, source, poni, out, str(BINS)],
                   check=True)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def cli(*args):
    exe = os.path.join(os.path.dirname(sys.executable), "velquist")
    subprocess.run([exe, *map(str, args)], check=True)


def bench_cli(workdir, n, folder, stack, poni):
    rows = []
    for name, kind, source in [("CBF folder", "cbf", folder), ("HDF5 stack", "h5", stack)]:
        out = os.path.join(workdir, "out")
        shutil.rmtree(out, ignore_errors=True)
        t_loop = timed(lambda: user_loop(kind, source, poni, out))
        shutil.rmtree(out, ignore_errors=True)
        t_cli = timed(lambda: cli("integrate", "--poni", poni, "--bins", BINS, "--errors", "-q",
                                  "-o", out, source))
        t_decode = timed(lambda: decode_only(kind, source))
        rows.append((name, n / t_loop, n / t_cli, n / t_decode))
    print(f"\n1. {n} frames of {SHAPE[0]}x{SHAPE[1]}, {BINS} bins with errors, text out")
    print(f"{'source':<12} {'user loop fps':>14} {'velquist fps':>13} {'ratio':>6} {'decode-only fps':>16} "
          f"{'velquist/decode':>16}")
    for name, a, b, d in rows:
        print(f"{name:<12} {a:>14.2f} {b:>13.2f} {b / a:>6.2f} {d:>16.2f} {b / d:>16.2f}")


SERIES_CHILD = r"""
import sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import h5py, hdf5plugin
from velquist_tools.integrate import FrameIntegrator
stack, poni, bins, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
with h5py.File(stack, "r") as f:
    frames = list(f["entry/data/data"][()])
fi = FrameIntegrator(poni, bins=bins, errors=True)
assert all(fr.ok for fr in fi.series(frames[:2]))  # tables built, out of the timing
for source in (stack, frames):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        assert all(fr.ok for fr in fi.series(source))
        best = min(best, time.perf_counter() - t)
    print(len(frames) / best, flush=True)
"""


def bench_series(stack, poni, n, compare, rounds=3):
    """Frames per second of FrameIntegrator.series, each layer in a process of its own."""
    layers = [("installed", "")] + ([("compared", os.path.abspath(compare))] if compare else [])
    fps = {}
    for name, path in layers:
        out = subprocess.run([sys.executable, "-c", SERIES_CHILD, path, stack, poni, str(BINS),
                              str(rounds)], check=True, capture_output=True, text=True).stdout
        fps[name] = [float(x) for x in out.split()]
    print(f"\n2. FrameIntegrator.series, {n} frames of {SHAPE[0]}x{SHAPE[1]} int32, {BINS} bins "
          f"with errors, tables built beforehand, best of {rounds}")
    print(f"{'layer':<10} {'HDF5 stack fps':>15} {'arrays fps':>11}")
    for name, (h5, arrays) in fps.items():
        print(f"{name:<10} {h5:>15.2f} {arrays:>11.2f}")
    if compare:
        (a_h5, a_arr), (b_h5, b_arr) = fps["installed"], fps["compared"]
        print(f"{'ratio':<10} {a_h5 / b_h5:>15.2f} {a_arr / b_arr:>11.2f}   (installed / compared)")


MEMORY_CHILD = r"""
import sys, numpy as np
from velquist_tools.integrate import FrameIntegrator
from velquist_tools.writers import NexusWriter
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
stack, poni, out = sys.argv[1:4]
fi = FrameIntegrator(poni, bins=500)
with NexusWriter(out, fi.poni, fi.settings) as w:
    for i, fr in enumerate(fi.series(stack)):
        w.add(fr)
        if (i + 1) % 1000 == 0 or i == 99:
            print(i + 1, round(rss(), 1), flush=True)
"""


def bench_memory(workdir, n_stack):
    import h5py
    import hdf5plugin

    shape = (256, 256)
    path = os.path.join(workdir, "long.h5")
    rng = np.random.default_rng(2)
    base = synthetic_calibrant_image(dict(GEOMETRY, pixel1=3e-4, pixel2=3e-4), shape)
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("entry/data/data", (n_stack,) + shape, dtype=np.int32,
                              chunks=(1,) + shape, **hdf5plugin.Bitshuffle(cname="lz4"))
        noise = [rng.poisson(base).astype(np.int32) for _ in range(8)]
        for i in range(n_stack):
            ds[i] = noise[i % 8]
    poni = os.path.join(workdir, "m.poni")
    with open(poni, "w") as f:
        f.write(poni_file_text(dict(GEOMETRY, pixel1=3e-4, pixel2=3e-4)))
    print(f"\n3. resident memory, {n_stack} frames of {shape[0]}x{shape[1]} from one HDF5 stack "
          "to one NeXus file")
    t = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, poni,
                        os.path.join(workdir, "long_out.nxs")], capture_output=True, text=True,
                       check=True)
    dt = time.perf_counter() - t
    print(f"{'frames done':>11} {'RSS MiB':>8}")
    for line in p.stdout.split("\n"):
        if line.strip():
            k, v = line.split()
            print(f"{k:>11} {v:>8}")
    print(f"({n_stack / dt:.0f} frames/s)")


def bench_dask(n, folder, poni):
    from dask.distributed import Client, LocalCluster

    from velquist_tools.cluster import integrate_on_cluster
    from velquist_tools.integrate import Settings, integrate_series

    settings = Settings(bins=BINS, errors=True)
    t_local = timed(lambda: sum(1 for _ in integrate_series(folder, poni, **settings.as_dict())))
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=":0")
    client = Client(cluster)
    try:
        # warm-up: every worker builds its integrator (tables) once
        list(integrate_on_cluster(folder, poni, settings, client=client, chunk_size=4,
                                  frames=None))
        times = {}
        for chunk in (4, 32):
            times[chunk] = timed(lambda: sum(1 for _ in integrate_on_cluster(
                folder, poni, settings, client=client, chunk_size=chunk)))
    finally:
        client.close()
        cluster.close()
    per_chunk = (times[4] - times[32]) / (n / 4 - n / 32)
    print(f"\n4. Dask LocalCluster, 2 worker processes, {n} CBF frames, 1 thread each")
    print(f"local run (batch iterator): {n / t_local:.2f} fps")
    for chunk, t in times.items():
        print(f"dask, {chunk:>2} frames per task: {n / t:.2f} fps  ratio {t_local / t:.2f}")
    print(f"overhead per chunk ≈ {per_chunk * 1e3:.1f} ms")


def bench_corrections(rounds=5, side=2048, n_frames=8):
    """Time per frame of each correction against plain integration (engine calls only)."""
    from velquist_tools import _core

    geometry = dict(GEOMETRY, pixel1=GEOMETRY["pixel1"] * SHAPE[0] / side,
                    pixel2=GEOMETRY["pixel2"] * SHAPE[1] / side)
    rng = np.random.default_rng(1)
    frames = [rng.poisson(100.0, (side, side)).astype(np.float64) for _ in range(n_frames)]
    darks = rng.normal(10.0, 1.0, (4, side, side))
    stack = _core.DarkStack()
    for d in darks:
        stack.add(d)
    dark, dark_var = stack.mean(), stack.variance_of_mean()
    flat = 0.9 + 0.2 * rng.random((side, side))
    monitors = list(1e4 + np.arange(n_frames))
    integ = _core.Integrator(geometry, unit="2th_deg", method="pixel_split")
    cases = [  # name, corrections, errors, error model, monitors
        ("plain", {}, False, "poisson", None),
        ("dark", dict(dark=dark), False, "poisson", None),
        ("flat", dict(flat=flat), False, "poisson", None),
        ("monitor", {}, False, "poisson", monitors),
        ("dark+flat+monitor", dict(dark=dark, flat=flat), False, "poisson", monitors),
        ("plain, errors", {}, True, "poisson", None),
        ("dark stack, poisson errors", dict(dark=dark, dark_variance=dark_var), True, "poisson", None),
        ("variance array", dict(variance=flat * 100), True, "poisson", None),
        ("azimuthal errors", {}, True, "azimuthal", None),
    ]
    # Wall-clock and CPU time (all threads) per frame, best of the rounds: on a machine
    # shared with other work the CPU time is the steadier figure.
    best = {name: [float("inf"), float("inf")] for name, *_ in cases}
    for _ in range(rounds):  # the cases take turns within each round
        for name, corrections, errors, model, mon in cases:
            integ.set_corrections(**corrections)
            integ.integrate1d_many(frames[:1], BINS, errors=errors, error_model=model)  # series sums
            t, c = time.perf_counter(), time.process_time()
            integ.integrate1d_many(frames, BINS, errors=errors, error_model=model, monitors=mon)
            best[name][0] = min(best[name][0], (time.perf_counter() - t) / n_frames)
            best[name][1] = min(best[name][1], (time.process_time() - c) / n_frames)
    print(f"\n5. Corrections, {side}x{side} float64, {BINS} bins, pixel_split, {n_frames} frames per "
          f"call, best of {rounds}")
    print(f"{'case':<28} {'wall ms':>8} {'vs plain':>9} {'CPU ms':>8} {'vs plain':>9}")
    for name, _, errors, _, _ in cases:
        (w, c), (rw, rc) = best[name], best["plain, errors" if errors else "plain"]
        print(f"{name:<28} {w * 1e3:>8.2f} {w / rw:>9.3f} {c * 1e3:>8.2f} {c / rc:>9.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--stack", type=int, default=10000)
    ap.add_argument("--workdir")
    ap.add_argument("--skip", nargs="*", default=[],
                    choices=["cli", "series", "memory", "dask", "corrections"])
    ap.add_argument("--compare-layer", metavar="DIR",
                    help="a folder holding another velquist_tools, measured beside the installed one")
    a = ap.parse_args()
    workdir = a.workdir or tempfile.mkdtemp(prefix="velquist_tools_bench_")
    folder, stack, poni = make_data(workdir, a.frames)
    if "cli" not in a.skip:
        bench_cli(workdir, a.frames, folder, stack, poni)
    if "series" not in a.skip:
        bench_series(stack, poni, a.frames, a.compare_layer)
    if "memory" not in a.skip:
        bench_memory(workdir, a.stack)
    if "dask" not in a.skip:
        bench_dask(a.frames, folder, poni)
    if "corrections" not in a.skip:
        bench_corrections()
    if not a.workdir:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
