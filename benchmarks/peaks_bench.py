"""Time of image-wide peak picking on a 1-megapixel detector frame.

    PYTHONPATH=<build dir>:src python benchmarks/peaks_bench.py [--runs 15]

`find_peaks_image` (default valley size) on a 1043 × 981 frame of the
calibration benchmark's family (Pilatus-like modules, Poisson noise, CeO2
rings): with the module gaps as NaN (what the calibration passes: the
NaN-aware background filter), and with the gaps at −1 (every pixel finite:
the plain filter). Median and minimum of `runs` calls, each single-threaded
and holding the interpreter lock, so the machine's other load shows as
spread between the two.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import calibration_bench as cb  # noqa: E402  (the family frame generator)

import velquist  # noqa: E402


def timings(f, runs):
    f()  # warm-up: page faults of the first allocations
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        out.append(time.perf_counter() - t)
    return statistics.median(out), min(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    _, frame = cb.family_image(cb.FAMILY[5], 0, cb.family_calibrant())
    frames = [("gaps NaN", np.where(frame < 0, np.nan, frame)), ("finite (gaps -1)", frame)]
    print(f"find_peaks_image on {frame.shape[0]} x {frame.shape[1]}, {args.runs} runs")
    print(f"{'frame':20s} {'median ms':>10s} {'min ms':>10s} {'peaks':>7s}")
    for name, image in frames:
        median, best = timings(lambda: velquist.find_peaks_image(image), args.runs)
        print(f"{name:20s} {median * 1e3:10.1f} {best * 1e3:10.1f} {len(velquist.find_peaks_image(image)):7d}")


if __name__ == "__main__":
    main()
