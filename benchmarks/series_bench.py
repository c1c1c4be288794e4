"""Series of in-memory frames: a loop of integrate1d against the batch forms.

    PYTHONPATH=<build dir> python benchmarks/series_bench.py [--frames 16] [--rounds 3] [--size 2048]
        [--no-module] [--no-types]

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

Then detector types through the workflow layer's binding
(velquist_tools._core.Integrator, which reads uint16, int32, uint32 and
float32 frames as they are): the same frames in each type, and the same
values as float64, for every table method, by
  (f) a loop of integrate1d on the typed frames,
  (g) a loop of integrate1d on each frame converted to float64 first (what
      the layer did before it passed frames through: the conversion is
      timed),
  (h) integrate1d_many over the typed frames (shared table passes),
  (i) integrate1d_many over the frames converted to float64 first,
  (j) integrate1d_many over float64 frames converted beforehand (the
      conversion not timed: the kernels' own gain from reading fewer bytes).
Ratios: (g)/(f), (i)/(h) and (j)/(h); every result is checked against the
float64 frames' bit for bit.
"""
import argparse
import collections
import os
import sys
import time

import numpy as np

import velquist
from velquist_tools import _core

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


TYPES = ["uint16", "int32", "uint32", "float32"]


def typed_frames(n, shape, dtype):
    """n different frames of `dtype` with counts as detectors write them (uint32 and int32
    beyond 16 bits)."""
    rng = np.random.default_rng(2)
    top = 60000 if dtype == "uint16" else 3_000_000 if dtype != "float32" else 1000.0
    return [(rng.random(shape) * top).astype(dtype) for _ in range(n)]


def same_bits(a, b):
    return all(np.array_equal(x["intensity"].view(np.uint64), y["intensity"].view(np.uint64))
               for x, y in zip(a, b))


def types_table(args, shape):
    print(f"\ndetector types through velquist_tools._core, {args.frames} frames of {shape[0]} x {shape[1]}, "
          f"{N_1D} bins, load average {os.getloadavg()[0]:.1f}")
    print(f"{'method':<13}{'type':<9}{'loop ms':>8}{'loop f64':>9}{'ratio':>7}"
          f"{'many ms':>8}{'many f64':>9}{'ratio':>7}{'f64 ready':>10}{'ratio':>7}{'cpu ratio':>10}")
    for method in METHODS:
        integ = _core.Integrator(geometry_for(args.size), unit="2th_deg", method=method)
        for dtype in TYPES:
            frames = typed_frames(args.frames, shape, dtype)
            ready = [f.astype(np.float64) for f in frames]
            integ.integrate1d(ready[0], N_1D)  # builds the table
            forms = {
                "loop": lambda: [integ.integrate1d(f, N_1D) for f in frames],
                "loop f64": lambda: [integ.integrate1d(f.astype(np.float64), N_1D) for f in frames],
                "many": lambda: integ.integrate1d_many(frames, N_1D),
                "many f64": lambda: integ.integrate1d_many([f.astype(np.float64) for f in frames], N_1D),
                "ready": lambda: integ.integrate1d_many(ready, N_1D),
            }
            best = {name: float("inf") for name in forms}
            cpu = {name: float("inf") for name in forms}
            reference = None
            for _ in range(args.rounds):
                for name, run in forms.items():
                    t0, c0 = time.perf_counter(), time.process_time()
                    got = run()
                    best[name] = min(best[name], time.perf_counter() - t0)
                    cpu[name] = min(cpu[name], time.process_time() - c0)
                    if reference is None:
                        reference = got
                    elif not same_bits(got, reference):
                        raise SystemExit(f"{method} {dtype} {name}: results differ from the float64 frames'")
            ms = {k: 1e3 * v / args.frames for k, v in best.items()}
            print(f"{method:<13}{dtype:<9}{ms['loop']:8.2f}{ms['loop f64']:9.2f}{ms['loop f64'] / ms['loop']:7.2f}"
                  f"{ms['many']:8.2f}{ms['many f64']:9.2f}{ms['many f64'] / ms['many']:7.2f}"
                  f"{ms['ready']:10.2f}{ms['ready'] / ms['many']:7.2f}{cpu['many f64'] / cpu['many']:10.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", type=int, default=SHAPE[0])
    ap.add_argument("--no-module", action="store_true", help="skip the module's batch forms")
    ap.add_argument("--no-types", action="store_true", help="skip the detector types")
    args = ap.parse_args()

    shape = (args.size, args.size)
    if not args.no_module:
        module_table(args, shape)
    if not args.no_types:
        types_table(args, shape)


def module_table(args, shape):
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
