"""Outlier rejection against the plain mean: per-frame time of a 1-D pattern.

A 2048 × 2048 frame (CeO2 rings with Poisson noise, 0.5 % of its pixels made 50×
brighter as zingers), 1000 bins, through the layer's engine binding
(``velquist_tools._core.Integrator``). For each method and reduction, the median of
``--runs`` calls after a warm-up (the table is built beforehand and not counted), and
the ratio to the plain mean of the same method measured in the same run; beside it the
processor time per frame (all threads), which a machine shared with other jobs disturbs
less than the wall-clock time. ``--threads`` runs each method with those engine
threads per call (default: all); ``--clips`` the sigma clips measured, as
threshold:rounds (default 3:5).

    python benchmarks/reduce_bench.py [--runs 10] [--methods pixel_split counting] [--threads 1 2]
        [--clips 3:5 2:5 1:20]
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from end_to_end import GEOMETRY, synthetic_calibrant_image  # noqa: E402

SHAPE = (2048, 2048)
BINS = 1000


def per_frame(call, runs):
    """Median wall-clock and processor seconds of one call, after a first call."""
    call()
    wall, cpu = [], []
    for _ in range(runs):
        t, c = time.perf_counter(), time.process_time()
        call()
        wall.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
    return float(np.median(wall)), float(np.median(cpu))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--methods", nargs="+", default=["pixel_split", "counting", "supersampled"])
    ap.add_argument("--threads", type=int, nargs="+", default=[None])
    ap.add_argument("--clips", nargs="+", default=["3:5"], help="sigma clips as threshold:rounds")
    args = ap.parse_args()
    clips = [(float(c.split(":")[0]), int(c.split(":")[1])) for c in args.clips]

    from velquist_tools import _core

    geometry = dict(GEOMETRY, poni1=0.0768, poni2=0.0768)
    rng = np.random.default_rng(1)
    frame = rng.poisson(synthetic_calibrant_image(geometry, SHAPE)).astype(np.float64)
    frame[rng.random(SHAPE) < 0.005] *= 50.0

    print(f"{SHAPE[0]}x{SHAPE[1]} frame, {BINS} bins, median of {args.runs} calls, "
          f"{os.cpu_count()} CPUs")
    print(f"{'method':<14}{'threads':>8}  {'reduce':<16}{'ms/frame':>10}{'x mean':>9}{'cpu ms':>10}{'x mean':>9}")
    for method in args.methods:
        for threads in args.threads:
            integ = _core.Integrator(geometry, unit="2th_deg", method=method, threads=threads)
            base = None
            cases = [("mean", {})] + [(f"sigma_clip {s:g}:{n}" if (s, n) != (3.0, 5) else "sigma_clip",
                                       dict(reduce="sigma_clip", clip_sigma=s, clip_iterations=n))
                                      for s, n in clips] + [("median", dict(reduce="median"))]
            for name, kw in cases:
                t, c = per_frame(lambda: integ.integrate1d(frame, BINS, **kw), args.runs)
                base = base or (t, c)
                print(f"{method:<14}{threads or 'all':>8}  {name:<16}{t * 1e3:>10.1f}{t / base[0]:>9.2f}"
                      f"{c * 1e3:>10.1f}{c / base[1]:>9.2f}")


if __name__ == "__main__":
    main()
