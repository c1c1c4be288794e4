"""Series of in-memory frames: a loop of integrate1d against the batch forms.

    PYTHONPATH=<build dir> python benchmarks/series_bench.py [--frames 16] [--rounds 3]

Integrates --frames different 2048 × 2048 float64 frames (1-D, 1000 bins) by
  (a) a Python loop of integrate1d,
  (b) batch1d over the list,
  (c) iterating batch1d_iter over the list,
  (d) iterating batch1d_iter over a generator of the same arrays (whose items
      are copied, a producer may refill one buffer),
for each table method, and prints frames per second, the ratios b/a, c/a and
d/a, and each form's time per frame against the image-read bound: the frame's
bytes at the read bandwidth of a plain sum measured in the same run (a frame
must be read at least once; its table too, but a series shares it). Best of
--rounds rounds, the forms taking turns within each round; the table is built
beforehand and every batch result is checked against the loop's, bit for bit.
"""
import argparse
import os
import sys
import time

import numpy as np

import velquist

sys.path.insert(0, os.path.dirname(__file__))
from integration_bench import GEOMETRY, N_1D, SHAPE, read_bandwidth  # noqa: E402

METHODS = ["counting", "pixel_split", "supersampled"]


def forms(integ, frames):
    return {
        "loop": lambda: [integ.integrate1d(f, N_1D) for f in frames],
        "batch1d": lambda: [r.result for r in integ.batch1d(frames, N_1D)],
        "iter(list)": lambda: [r.result for r in integ.batch1d_iter(frames, N_1D)],
        "iter(gen)": lambda: [r.result for r in integ.batch1d_iter((f for f in frames), N_1D)],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(1)
    frames = [rng.random(SHAPE) * 1000.0 for _ in range(args.frames)]
    bandwidth = read_bandwidth()
    read_ms = 1e3 * frames[0].nbytes / bandwidth
    print(f"{args.frames} frames of {SHAPE[0]} x {SHAPE[1]} float64, {N_1D} bins, "
          f"{velquist.pool_num_threads()} pool threads")
    print(f"read bandwidth {bandwidth / 1e9:.1f} GB/s: reading one frame takes {read_ms:.2f} ms")
    print(f"{'method':<13}{'form':<12}{'ms/frame':>9}{'frames/s':>10}{'vs loop':>9}{'vs read':>9}")
    for method in METHODS:
        integ = velquist.Integrator.from_poni_dict(dict(GEOMETRY), method=method)
        integ.integrate1d(frames[0], N_1D)  # builds the table
        runs = forms(integ, frames)
        best = {name: float("inf") for name in runs}
        reference = None
        for _ in range(args.rounds):
            for name, run in runs.items():
                t0 = time.perf_counter()
                results = run()
                best[name] = min(best[name], time.perf_counter() - t0)
                got = [r.intensity for r in results]
                if reference is None:
                    reference = got
                elif got != reference:
                    raise SystemExit(f"{method} {name}: results differ from the loop's")
        for name, seconds in best.items():
            per = 1e3 * seconds / args.frames
            print(f"{method:<13}{name:<12}{per:9.2f}{1e3 / per:10.1f}"
                  f"{best['loop'] / seconds:9.2f}{per / read_ms:9.2f}")


if __name__ == "__main__":
    main()
