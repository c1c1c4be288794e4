"""Series of in-memory frames: a loop of integrate1d against the batch forms.

    PYTHONPATH=<build dir> python benchmarks/series_bench.py [--frames 16] [--rounds 3] [--size 2048]

Integrates --frames different --size × --size float64 frames (1-D, 1000
bins; the detector of integration_bench.py on a grid of that size) by
  (a) a Python loop of integrate1d,
  (b) batch1d over the list,
  (c) iterating batch1d_iter over the list,
  (d) iterating batch1d_iter over a generator of the list's arrays: the list
      still refers to them, so the producer could refill them, and the
      stream copies each one,
  (e) iterating batch1d_iter over a generator handing out arrays it keeps no
      reference to (as a reader that decodes each frame into a new array
      does): nobody else can touch them, and the stream uses them where they
      lie. Their copies are made before the clock starts,
for each table method, and prints the time per frame, the speed against the
loop and each form's time per frame against the image-read bound: the
frame's bytes at the read bandwidth of a plain sum measured in the same run
(a frame must be read at least once; its table too, but a series shares it).
It also prints the process's CPU time per frame, a figure that a machine
shared with other work disturbs far less than the wall-clock time. Best of
--rounds rounds, the forms taking turns within each round; the table is built
beforehand and every batch result is checked against the loop's, bit for
bit.
"""
import argparse
import collections
import os
import sys
import time

import numpy as np

import velquist

sys.path.insert(0, os.path.dirname(__file__))
from integration_bench import GEOMETRY, N_1D, SHAPE, read_bandwidth  # noqa: E402

METHODS = ["counting", "pixel_split", "supersampled"]


def geometry_for(side):
    """The benchmark detector on a side × side grid: same physical size."""
    g = dict(GEOMETRY)
    scale = SHAPE[0] / side
    g["pixel1"] *= scale
    g["pixel2"] *= scale
    return g


class Form:
    """One way of integrating the frames; `prepare` runs before the clock."""

    def __init__(self, run, prepare=None):
        self.run = run
        self.prepare = prepare or (lambda: None)


def forms(integ, frames):
    handed = collections.deque()

    def fresh_copies():
        handed.clear()
        handed.extend(f.copy() for f in frames)

    def sole_arrays():
        while handed:
            yield handed.popleft()  # the generator keeps no reference

    return {
        "loop": Form(lambda: [integ.integrate1d(f, N_1D) for f in frames]),
        "batch1d": Form(lambda: [r.result for r in integ.batch1d(frames, N_1D)]),
        "iter(list)": Form(lambda: [r.result for r in integ.batch1d_iter(frames, N_1D)]),
        "gen(copied)": Form(lambda: [r.result for r in integ.batch1d_iter((f for f in frames), N_1D)]),
        "gen(sole)": Form(lambda: [r.result for r in integ.batch1d_iter(sole_arrays(), N_1D)], fresh_copies),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", type=int, default=SHAPE[0])
    args = ap.parse_args()

    shape = (args.size, args.size)
    rng = np.random.default_rng(1)
    frames = [rng.random(shape) * 1000.0 for _ in range(args.frames)]
    bandwidth = read_bandwidth()
    read_ms = 1e3 * frames[0].nbytes / bandwidth
    print(f"{args.frames} frames of {shape[0]} x {shape[1]} float64, {N_1D} bins, "
          f"{velquist.pool_num_threads()} pool threads, load average {os.getloadavg()[0]:.1f}")
    print(f"read bandwidth {bandwidth / 1e9:.1f} GB/s: reading one frame takes {read_ms:.2f} ms")
    print(f"{'method':<13}{'form':<13}{'ms/frame':>9}{'vs loop':>9}{'vs read':>9}{'cpu ms':>8}{'cpu vs loop':>12}")
    for method in METHODS:
        integ = velquist.Integrator.from_poni_dict(geometry_for(args.size), method=method)
        integ.integrate1d(frames[0], N_1D)  # builds the table
        runs = forms(integ, frames)
        best = {name: float("inf") for name in runs}
        best_cpu = {name: float("inf") for name in runs}
        reference = None
        for _ in range(args.rounds):
            for name, form in runs.items():
                form.prepare()
                t0, c0 = time.perf_counter(), time.process_time()
                results = form.run()
                best[name] = min(best[name], time.perf_counter() - t0)
                best_cpu[name] = min(best_cpu[name], time.process_time() - c0)
                got = [r.intensity for r in results]
                if reference is None:
                    reference = got
                elif got != reference:
                    raise SystemExit(f"{method} {name}: results differ from the loop's")
        for name, seconds in best.items():
            per = 1e3 * seconds / args.frames
            cpu = 1e3 * best_cpu[name] / args.frames
            print(f"{method:<13}{name:<13}{per:9.2f}{best['loop'] / seconds:9.2f}{per / read_ms:9.2f}"
                  f"{cpu:8.2f}{best_cpu['loop'] / best_cpu[name]:12.2f}")


if __name__ == "__main__":
    main()
