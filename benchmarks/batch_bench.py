"""Batch throughput and streaming memory.

    PYTHONPATH=<build dir> python benchmarks/batch_bench.py [--frames 64] [--stream 500]

Writes --frames uint32 TIFF frames of 1024 × 1024 into a temporary folder
once, then integrates them 1-D (1000 bins, pixel splitting) by
  (a) a Python loop of integrate1d over the paths,
  (b) batch1d with the default worker and thread counts,
  (c) iterating batch1d_iter with the default counts,
and prints frames per second and the ratios b/a and c/a (best of --runs
rounds, the three forms taking turns within each round).
The table is built once beforehand and not counted.

Then, in fresh subprocesses, it streams in-memory 1024 × 1024 frames from a
generator through batch1d_iter and prints the resident memory before the
stream (VmRSS, with the table built) and its peak during the stream (VmHWM,
restarted just before it) for a short and a long stream: the work queue
bounds what is in flight, so the peak must not grow with the number of frames.

Last, the same for batch2d_iter over small frames (256 × 256 in, a 500 × 360
cake of 1.4 MiB out) with a consumer slower than the workers (--sleep ms per
result): finished results wait for the consumer only up to a small bound per
worker, so here too the peak must not grow with the number of frames.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import tifffile

import velquist

SHAPE = (1024, 1024)
N_POINTS = 1000
GEOMETRY = {
    "pixel1": 75e-6, "pixel2": 75e-6, "distance": 0.15,
    "poni1": 512 * 75e-6, "poni2": 512 * 75e-6,
    "rot1": 0.01, "rot2": -0.005, "rot3": 0.0, "wavelength": 1e-10,
}

# The common head of the memory measurements, each run in a fresh process.
CHILD_HEAD = r"""
import sys
import time
import numpy as np
import velquist

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

def restart_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak from the current resident size
    return status_kib("VmRSS")

n = int(sys.argv[1])
integ = velquist.Integrator.from_poni_dict(eval(sys.argv[2]))
"""

STREAM_CHILD = CHILD_HEAD + r"""
base = np.random.default_rng(0).random((1024, 1024)) * 1000
integ.integrate1d(base, 1000)  # geometry and table before the baseline

def frames():
    for i in range(n):
        yield base + i  # a new 8 MiB array per frame

before = restart_peak()
count = sum(1 for r in integ.batch1d_iter(frames(), 1000) if r.is_ok())
assert count == n, count
print(before, status_kib("VmHWM"))
"""

SLOW_CONSUMER_CHILD = CHILD_HEAD + r"""
sleep_s = float(sys.argv[3]) / 1000
small = np.random.default_rng(0).random((256, 256)) * 1000
integ.integrate2d(small, 500, 360)  # geometry and table before the baseline

def frames():
    for i in range(n):
        yield small + i

before = restart_peak()
count = 0
for r in integ.batch2d_iter(frames(), 500, 360):
    count += r.is_ok()
    time.sleep(sleep_s)  # the consumer is the slow end
assert count == n, count
print(before, status_kib("VmHWM"))
"""


def write_frames(folder, count):
    rng = np.random.default_rng(1)
    r = np.hypot(*np.meshgrid(np.arange(SHAPE[0]) - 512.0, np.arange(SHAPE[1]) - 512.0, indexing="ij"))
    rings = 200.0 * (1.0 + np.cos(r / 9.0) ** 40)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"frame{i:03d}.tif")
        tifffile.imwrite(path, rng.poisson(rings).astype(np.uint32))
        paths.append(path)
    return paths


def best_fps(forms, frames, runs):
    """Frames per second of each form, best of `runs` rounds; the forms take
    turns within a round, so that a busy spell of the machine hits them alike."""
    best = {name: float("inf") for name in forms}
    for _ in range(runs):
        for name, run in forms.items():
            t0 = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - t0)
    return {name: frames / t for name, t in best.items()}


def stream_peak(frames, child=STREAM_CHILD, *extra):
    out = subprocess.run([sys.executable, "-c", child, str(frames), repr(GEOMETRY), *map(str, extra)],
                         check=True, capture_output=True, text=True).stdout.split()
    before, peak = (int(v) / 1024 for v in out)
    return before, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--stream", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sleep", type=float, default=5.0, help="ms the slow consumer spends per result")
    args = parser.parse_args()

    integ = velquist.Integrator.from_poni_dict(GEOMETRY)
    with tempfile.TemporaryDirectory() as folder:
        paths = write_frames(folder, args.frames)
        integ.integrate1d(paths[0], N_POINTS)  # geometry and table, not counted

        fps = best_fps({
            "loop": lambda: [integ.integrate1d(p, N_POINTS) for p in paths],
            "batch": lambda: integ.batch1d(paths, N_POINTS),
            "stream": lambda: list(integ.batch1d_iter(paths, N_POINTS)),
        }, len(paths), args.runs)
        loop, batch, stream = fps["loop"], fps["batch"], fps["stream"]

    print(f"{args.frames} frames of {SHAPE[0]} x {SHAPE[1]} uint32 TIFF, 1-D pixel splitting, {N_POINTS} bins, "
          f"{os.cpu_count()} logical processors")
    print(f"{'form':<28}{'frames/s':>10}{'ratio':>8}")
    print(f"{'(a) loop of integrate1d':<28}{loop:>10.1f}{1.0:>8.2f}")
    print(f"{'(b) batch1d':<28}{batch:>10.1f}{batch / loop:>8.2f}")
    print(f"{'(c) batch1d_iter':<28}{stream:>10.1f}{stream / loop:>8.2f}")

    short = max(args.stream // 10, 1)
    print("\nstreaming in-memory frames from a generator (resident memory, MiB)")
    print(f"{'frames':>8}{'before':>10}{'peak':>10}{'growth':>10}")
    for n in (short, args.stream):
        before, peak = stream_peak(n)
        print(f"{n:>8}{before:>10.0f}{peak:>10.0f}{peak - before:>10.0f}")

    cake_mib = 500 * 360 * 8 / 2**20
    print(f"\nbatch2d_iter, 256 x 256 frames from a generator, 500 x 360 cakes ({cake_mib:.1f} MiB each), "
          f"consumer sleeping {args.sleep:g} ms per result (resident memory, MiB)")
    print(f"{'frames':>8}{'before':>10}{'peak':>10}{'growth':>10}{'cakes':>8}")
    for n in (short, args.stream):
        before, peak = stream_peak(n, SLOW_CONSUMER_CHILD, args.sleep)
        print(f"{n:>8}{before:>10.0f}{peak:>10.0f}{peak - before:>10.0f}{(peak - before) / cake_mib:>8.1f}")


if __name__ == "__main__":
    main()
