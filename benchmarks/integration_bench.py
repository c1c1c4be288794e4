"""Integration speed on a 2048 × 2048 frame: table builds, per-frame times,
a NumPy baseline, the memory-bandwidth bound of each 1-D kernel and the cost
of handing a cake to NumPy.

    PYTHONPATH=<build dir> python benchmarks/integration_bench.py [--runs 20]

Figures are medians of --runs calls after one warm-up call; ratios are
against the NumPy baseline measured in the same run.
"""
import argparse
import math
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import velquist

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from end_to_end import synthetic_calibrant_image, two_theta_chi_at  # noqa: E402

SHAPE = (2048, 2048)
GEOMETRY = {
    "pixel1": 75e-6, "pixel2": 75e-6, "distance": 0.2,
    "poni1": 1024 * 75e-6, "poni2": 1024 * 75e-6,  # beam centre in the middle
    "rot1": 0.01, "rot2": -0.005, "rot3": 0.0, "wavelength": 1e-10,
}
N_1D = 1000
N_2D = (500, 360)
CAKE = (1000, 360)  # radial × azimuthal bins of the NumPy hand-over figures
N_SS = 5
METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TEN_EPS = 2.220446049250313e-15


def median_ms(f, runs):
    f()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return 1e3 * statistics.median(times)


def read_bandwidth():
    """Bytes per second of a plain sum over 1 GiB, best of one and two threads."""
    a = np.ones(1 << 27)
    halves = [a[: a.size // 2], a[a.size // 2:]]
    best = 0.0
    with ThreadPoolExecutor(2) as pool:
        for _ in range(5):
            t0 = time.perf_counter()
            a.sum()
            best = max(best, a.nbytes / (time.perf_counter() - t0))
            t0 = time.perf_counter()
            list(pool.map(np.sum, halves))  # NumPy releases the GIL in reductions
            best = max(best, a.nbytes / (time.perf_counter() - t0))
    return best


def numpy_baseline(frame, runs):
    """Per-pixel bin indices once, then per frame a weighted bincount and a division."""
    tth, _ = two_theta_chi_at(GEOMETRY, (np.arange(SHAPE[0]) + 0.5)[:, None],
                              (np.arange(SHAPE[1]) + 0.5)[None, :])
    tth = tth.ravel()
    lo, hi = tth.min(), tth.max()
    idx = np.minimum(((tth - lo) / ((hi + TEN_EPS - lo) / N_1D)).astype(np.int64), N_1D - 1)
    counts = np.bincount(idx, minlength=N_1D)
    flat = frame.ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        return median_ms(lambda: np.bincount(idx, weights=flat, minlength=N_1D) / counts, runs)


def pixel_split_entries():
    """Entries of the 1-D pixel-splitting table: per pixel, the bins between its
    smallest and largest corner value."""
    r = np.arange(SHAPE[0] + 1, dtype=np.float64)[:, None]
    c = np.arange(SHAPE[1] + 1, dtype=np.float64)[None, :]
    tth, _ = two_theta_chi_at(GEOMETRY, r, c)
    lo, hi = tth.min(), tth.max()
    step = (hi + TEN_EPS - lo) / N_1D
    corners = np.stack([tth[:-1, :-1], tth[:-1, 1:], tth[1:, :-1], tth[1:, 1:]])
    first = np.floor((corners.min(axis=0) - lo) / step)
    last = np.minimum(np.floor((corners.max(axis=0) - lo) / step), N_1D - 1)
    return int((last - first + 1).sum())


def supersampled_entries():
    """Entries of the 1-D supersampled table: distinct (pixel, bin) pairs of the sub-pixels."""
    sub = (np.arange(N_SS) + 0.5) / N_SS
    rows, cols = SHAPE
    f2 = (np.arange(cols)[:, None] + sub[None, :]).ravel()
    edge = np.concatenate([sub, rows - 1 + sub])
    t_edge, _ = two_theta_chi_at(GEOMETRY, edge[:, None], f2[None, :])
    t_side, _ = two_theta_chi_at(GEOMETRY, (np.arange(rows)[:, None] + sub).ravel()[:, None],
                                 np.array([[0.5 / N_SS, cols - 0.5 / N_SS]]))
    t_centre, _ = two_theta_chi_at(GEOMETRY, (np.arange(rows) + 0.5)[:, None], (np.arange(cols) + 0.5)[None, :])
    lo = min(t_edge.min(), t_side.min(), t_centre.min())
    hi = max(t_edge.max(), t_side.max(), t_centre.max()) + 3 * 2.220446049250313e-16
    step = (hi - lo) / N_1D
    total = 0
    chunk = 64
    for r0 in range(0, rows, chunk):
        f1 = (np.arange(r0, min(rows, r0 + chunk))[:, None] + sub).ravel()
        tth, _ = two_theta_chi_at(GEOMETRY, f1[:, None], f2[None, :])
        b = np.minimum(((tth - lo) / step).astype(np.int64), N_1D - 1)
        pixel = (np.arange(f1.size) // N_SS)[:, None] * cols + (np.arange(f2.size) // N_SS)[None, :]
        total += np.unique(pixel.ravel() * N_1D + b.ravel()).size
    return total


def kernel_bytes(method, n_pixels):
    """Bytes a 1-D kernel reads per frame without a mask: the histogram reads the
    radial, image and correction arrays; a table kernel the image and its table
    as stored for applying it (per entry a code byte and, except for counting,
    a 64-bit weight; the 12-byte headers of its runs of entries are left out
    here, table_pass_bench counts them), its per-row normalisation being
    computed once per series."""
    if method == "histogram":
        return 3 * 8 * n_pixels, None
    entries = {"counting": n_pixels, "pixel_split": pixel_split_entries(),
               "supersampled": supersampled_entries()}[method]
    weights = 0 if method == "counting" else 8
    return 8 * n_pixels + entries * (1 + weights), entries


def cake_to_numpy(frame, runs):
    """A 1000 × 360 cake handed to NumPy: through a list attribute (a Python
    list built on every read, then converted) against arrays() (views of the
    result's own memory), both against the integration itself."""
    integ = velquist.Integrator.from_poni_dict(GEOMETRY)
    shape = (CAKE[1], CAKE[0])
    integrate = median_ms(lambda: integ.integrate2d(frame, *CAKE), runs)
    r = integ.integrate2d(frame, *CAKE)
    via_list = median_ms(lambda: np.asarray(r.intensity).reshape(shape), runs)
    # Builds before arrays() existed are measured too (compare_commits.py).
    via_arrays = median_ms(lambda: r.arrays()["intensity"], runs) if hasattr(r, "arrays") else None
    return integrate, via_list, via_arrays


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()

    frame = synthetic_calibrant_image(GEOMETRY, SHAPE)
    rng = np.random.default_rng(7)
    mask = rng.random(SHAPE) < 0.05
    n_pixels = frame.size

    bandwidth = read_bandwidth()
    baseline = numpy_baseline(frame, args.runs)
    print(f"velquist pool threads: {velquist.pool_num_threads()}")
    print(f"read bandwidth: {bandwidth / 1e9:.1f} GB/s; NumPy baseline (1-D, {N_1D} bins): {baseline:.2f} ms")
    print()

    rows = []
    for method in METHODS:
        integ = velquist.Integrator.from_poni_dict(GEOMETRY, method="histogram")
        integ.integrate1d(frame, 10)  # geometry for this shape, outside the timings
        integ.set_method(method, n_ss=N_SS)
        timings = {}
        t0 = time.perf_counter()
        integ.integrate1d(frame, N_1D)
        first_1d = 1e3 * (time.perf_counter() - t0)
        timings["1d"] = median_ms(lambda: integ.integrate1d(frame, N_1D), args.runs)
        timings["1d errors"] = median_ms(lambda: integ.integrate1d(frame, N_1D, errors=True), args.runs)
        t0 = time.perf_counter()
        integ.integrate2d(frame, *N_2D)
        first_2d = 1e3 * (time.perf_counter() - t0)
        timings["2d"] = median_ms(lambda: integ.integrate2d(frame, *N_2D), args.runs)
        timings["2d errors"] = median_ms(lambda: integ.integrate2d(frame, *N_2D, errors=True), args.runs)
        integ.set_mask(mask)
        timings["1d mask"] = median_ms(lambda: integ.integrate1d(frame, N_1D), args.runs)
        timings["2d mask"] = median_ms(lambda: integ.integrate2d(frame, *N_2D), args.runs)
        build_1d = first_1d - timings["1d"] if method != "histogram" else None
        build_2d = first_2d - timings["2d"] if method != "histogram" else None
        nbytes, entries = kernel_bytes(method, n_pixels)
        bound = 1e3 * nbytes / bandwidth
        rows.append((method, build_1d, build_2d, timings, bound, nbytes, entries))

    def fmt(v):
        return "      -" if v is None else f"{v:7.0f}"

    print(f"{'method':<13}{'build 1d ms':>12}{'build 2d ms':>12}{'1d read MB':>11}{'entries/px':>11}")
    for method, b1, b2, _, _, nbytes, entries in rows:
        per_px = "-" if entries is None else f"{entries / n_pixels:.2f}"
        print(f"{method:<13}{fmt(b1):>12}{fmt(b2):>12}{nbytes / 1e6:>11.0f}{per_px:>11}")
    print()
    cols = ["1d", "1d errors", "1d mask", "2d", "2d errors", "2d mask"]
    print(f"{'per frame, ms':<13}" + "".join(f"{c:>11}" for c in cols) + f"{'bound 1d':>10}{'1d/bound':>10}")
    for method, _, _, t, bound, _, _ in rows:
        print(f"{method:<13}" + "".join(f"{t[c]:>11.2f}" for c in cols) + f"{bound:>10.2f}{t['1d'] / bound:>10.2f}")
    print()
    print(f"{'ratio':<13}{'1d/NumPy':>10}{'2d/NumPy':>10}{'errors +%':>10}{'mask +%':>9}{'2d err +%':>10}{'2d mask +%':>11}")
    for method, _, _, t, _, _, _ in rows:
        print(f"{method:<13}{t['1d'] / baseline:>10.2f}{t['2d'] / baseline:>10.2f}"
              f"{100 * (t['1d errors'] / t['1d'] - 1):>10.0f}{100 * (t['1d mask'] / t['1d'] - 1):>9.0f}"
              f"{100 * (t['2d errors'] / t['2d'] - 1):>10.0f}{100 * (t['2d mask'] / t['2d'] - 1):>11.0f}")

    integrate, via_list, via_arrays = cake_to_numpy(frame, args.runs)
    print()
    print(f"cake {CAKE[0]} x {CAKE[1]} to NumPy (pixel_split): integrate2d {integrate:.2f} ms")
    print(f"{'intensity as':<13}{'ms':>10}{'% of integration':>18}")
    for name, t in [("list", via_list), ("arrays()", via_arrays)]:
        if t is not None:
            print(f"{name:<13}{t:>10.4f}{100 * t / integrate:>18.3f}")


if __name__ == "__main__":
    main()
