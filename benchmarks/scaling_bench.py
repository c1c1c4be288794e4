"""Cost against detector size: per-frame time and resident memory per pixel
of an integrator with its 1-D pixel-splitting table built, and the table
build times, for 1024², 2048² and 4096² pixels with 1 and 2 pool threads.

    PYTHONPATH=<build dir> python benchmarks/scaling_bench.py [--runs 10] [--sizes 1024 2048 4096]
                                                              [--threads 1 2] [--no-2d]

The pool size can be chosen once per process, and resident memory is only
meaningful in a process that has done nothing else, so every (size, threads)
pair runs in a fresh subprocess of this script.

Every size shows the same physical detector (0.1536 m square, 0.2 m away,
beam centre in the middle, small tilt, 1 Å): a finer pixel grid over the
same rings, so the angular range, and with it the bin width of the 1000-bin
axis, stays the same while the pixel count grows.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

N_1D = 1000
N_2D = (500, 360)
SIDE_M = 2048 * 75e-6


def geometry(side):
    pixel = SIDE_M / side
    return {
        "pixel1": pixel, "pixel2": pixel, "distance": 0.2,
        "poni1": SIDE_M / 2, "poni2": SIDE_M / 2,
        "rot1": 0.01, "rot2": -0.005, "rot3": 0.0, "wavelength": 1e-10,
    }


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Restart VmHWM from the current VmRSS (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(side, threads, runs, with_2d):
    import velquist
    from integration_bench import median_ms

    velquist.set_pool_threads(threads)
    rng = np.random.default_rng(3)
    frame = rng.random((side, side)) * 1000.0  # resident before the baseline is read
    n_pixels = frame.size

    # Memory: nothing of the integrator exists before this point.
    before = status_kib("VmRSS")
    reset_peak()
    integ = velquist.Integrator.from_poni_dict(geometry(side))  # pixel splitting
    integ.integrate1d(frame, N_1D)  # geometry and table built here
    for _ in range(2):
        integ.integrate1d(frame, N_1D)
    after = status_kib("VmRSS")
    peak = status_kib("VmHWM")
    per_frame = median_ms(lambda: integ.integrate1d(frame, N_1D), runs)
    del integ

    # With a fixed bin count a finer grid has fewer table entries per pixel;
    # bins in proportion to the side keep the entries per pixel, and the cost
    # per pixel should then stay put.
    n_scaled = N_1D * side // 2048
    integ = velquist.Integrator.from_poni_dict(geometry(side))
    integ.integrate1d(frame, n_scaled)
    per_frame_scaled = median_ms(lambda: integ.integrate1d(frame, n_scaled), runs)
    del integ

    # Table builds: the first call after a change of method, minus a frame;
    # the geometry is built beforehand (histogram call) and not counted.
    def build_ms(call):
        integ = velquist.Integrator.from_poni_dict(geometry(side), method="histogram")
        integ.integrate1d(frame, 10)
        integ.set_method("pixel_split")
        t0 = time.perf_counter()
        call(integ)
        first = 1e3 * (time.perf_counter() - t0)
        return first - median_ms(lambda: call(integ), max(3, runs // 3))

    build_1d = build_ms(lambda i: i.integrate1d(frame, N_1D))
    build_2d = build_ms(lambda i: i.integrate2d(frame, *N_2D)) if with_2d else None
    return {
        "side": side, "threads": threads, "pixels": n_pixels,
        "frame_ms": per_frame, "scaled_bins": n_scaled, "scaled_frame_ms": per_frame_scaled,
        "resident_b_per_px": (after - before) * 1024 / n_pixels,
        "peak_b_per_px": (peak - before) * 1024 / n_pixels,
        "build_1d_ms": build_1d, "build_2d_ms": build_2d,
    }


def run_child(side, threads, runs, with_2d):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(side), str(threads), "--runs", str(runs)]
    if not with_2d:
        cmd.append("--no-2d")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 2048, 4096])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--no-2d", action="store_true", help="skip the 2-D table builds")
    parser.add_argument("--child", type=int, nargs=2, metavar=("SIDE", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(child(*args.child, args.runs, not args.no_2d)))
        return

    rows = [run_child(side, threads, args.runs, not args.no_2d) for side in args.sizes for threads in args.threads]
    ref = {r["threads"]: r for r in rows if r["side"] == args.sizes[0]}
    print(f"1-D pixel splitting, {N_1D} bins; 2-D {N_2D[0]} x {N_2D[1]}; medians of {args.runs} frames")
    print(f"{'size':>6}{'threads':>8}{'frame ms':>10}{'ns/px':>8}{'x ref':>7}"
          f"{'bins':>7}{'frame ms':>10}{'ns/px':>8}{'x ref':>7}"
          f"{'resident B/px':>15}{'peak B/px':>11}{'build 1d ms':>13}{'build 2d ms':>13}")
    for r in rows:
        base = ref[r["threads"]]
        ns = 1e6 * r["frame_ms"] / r["pixels"]
        ref_ns = 1e6 * base["frame_ms"] / base["pixels"]
        ns_s = 1e6 * r["scaled_frame_ms"] / r["pixels"]
        ref_ns_s = 1e6 * base["scaled_frame_ms"] / base["pixels"]
        b2 = "-" if r["build_2d_ms"] is None else f"{r['build_2d_ms']:.0f}"
        print(f"{r['side']:>5}²{r['threads']:>8}{r['frame_ms']:>10.2f}{ns:>8.2f}{ns / ref_ns:>7.2f}"
              f"{r['scaled_bins']:>7}{r['scaled_frame_ms']:>10.2f}{ns_s:>8.2f}{ns_s / ref_ns_s:>7.2f}"
              f"{r['resident_b_per_px']:>15.1f}{r['peak_b_per_px']:>11.1f}{r['build_1d_ms']:>13.0f}{b2:>13}")
    print()
    print("x ref: time per pixel against the smallest size with the same threads (1.00 = linear in pixels);")
    print("the second group has bins in proportion to the side (1000 at 2048), hence the same table entries")
    print("per pixel at every size.")
    print("resident: VmRSS after the integrator is made and has integrated, minus VmRSS before (the frame")
    print("excluded); peak: VmHWM over the same span, minus the same baseline.")


if __name__ == "__main__":
    main()
