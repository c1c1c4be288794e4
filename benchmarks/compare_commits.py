"""Per-frame time of two builds of the module, measured alternately in one run:
pixel splitting and supersampling, 1-D (1000 bins) and 2-D (500 × 360), for
each detector size and pool thread count.

    python benchmarks/compare_commits.py --against <old build dir> [--current <build dir>]
        [--rounds 5] [--runs 9] [--sizes 1024 2048] [--threads 1 2] [--methods pixel_split supersampled]
        [--benches "integration_bench.py --runs 10" "scaling_bench.py --sizes 1024 2048"]

Each build runs in its own subprocess (PYTHONPATH set to its build dir; the
current one is the installed module unless --current names a build dir).
Every round runs one child of each build per (size, threads), the order of
the two swapped from round to round, so that load from other work on the
machine falls on both alike. A child builds its tables first (not timed),
then times `--runs` calls per case; the figures are the median over the
rounds of each child's median, wall and process CPU time (all threads; the
steadier figure on a shared machine). Each child also reports a digest of
every result, so the table says whether both builds give the same bits.

--benches runs other benchmark scripts of this directory (with their
arguments) against the old build, then the new one, and prints both outputs.
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

# The same physical detector on every grid.
from scaling_bench import geometry

N_1D = 1000
N_2D = (500, 360)
N_SS = 5


def timed(f, runs):
    wall, cpu = [], []
    for _ in range(runs):
        w0, c0 = time.perf_counter(), time.process_time()
        f()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return 1e3 * statistics.median(wall), 1e3 * statistics.median(cpu)


def child(side, threads, runs, methods):
    import velquist

    velquist.set_pool_threads(threads)
    rng = np.random.default_rng(11)
    frame = rng.random((side, side)) * 1000.0
    out = {}
    for method in methods:
        integ = velquist.Integrator.from_poni_dict(geometry(side), method=method)
        if method == "supersampled":
            integ.set_method(method, n_ss=N_SS)
        cases = {
            "1d": lambda: integ.integrate1d(frame, N_1D),
            "2d": lambda: integ.integrate2d(frame, *N_2D),
        }
        for dim, call in cases.items():
            r = call()  # builds the table
            digest = hashlib.sha1(np.asarray(r.intensity, dtype=np.float64).tobytes()).hexdigest()[:12]
            wall, cpu = timed(call, runs)
            out[f"{method} {dim}"] = {"wall": wall, "cpu": cpu, "digest": digest}
        del integ
    return out


def run_child(path, side, threads, runs, methods):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    else:
        env.pop("PYTHONPATH", None)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(side), str(threads),
           "--runs", str(runs), "--methods", *methods]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--against", help="build dir of the module to compare against (PYTHONPATH)")
    parser.add_argument("--current", default="", help="build dir of the current module (default: installed)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 2048])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--methods", nargs="+", default=["pixel_split", "supersampled"])
    parser.add_argument("--benches", nargs="*", default=[], metavar="SCRIPT ARGS",
                        help="benchmark scripts to run against both builds, e.g. 'scaling_bench.py --runs 5'")
    parser.add_argument("--child", type=int, nargs=2, metavar=("SIDE", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(child(*args.child, args.runs, args.methods)))
        return
    if not args.against:
        parser.error("--against is required")

    builds = {"old": args.against, "new": args.current}
    for bench in args.benches:
        script, *rest = bench.split()
        for name in builds:
            env = dict(os.environ)
            if builds[name]:
                env["PYTHONPATH"] = builds[name]
            else:
                env.pop("PYTHONPATH", None)
            path = os.path.join(os.path.dirname(os.path.abspath(__file__)), script)
            res = subprocess.run([sys.executable, path, *rest], check=True, capture_output=True, text=True, env=env)
            print(f"== {script} {' '.join(rest)}, {name} build ==")
            print(res.stdout, flush=True)
    print(f"old: {args.against}; new: {args.current or 'installed module'}; "
          f"{args.rounds} rounds of {args.runs} frames per case")
    print(f"{'case':<22}{'size':>6}{'thr':>4}{'old ms':>9}{'new ms':>9}{'ratio':>7}"
          f"{'old cpu':>9}{'new cpu':>9}{'ratio':>7}  bits")
    for side in args.sizes:
        for threads in args.threads:
            samples = {name: [] for name in builds}
            for rnd in range(args.rounds):
                order = list(builds) if rnd % 2 == 0 else list(reversed(builds))
                for name in order:
                    samples[name].append(run_child(builds[name], side, threads, args.runs, args.methods))
            for case in samples["old"][0]:
                fig = {}
                for name in builds:
                    fig[name] = (statistics.median(s[case]["wall"] for s in samples[name]),
                                 statistics.median(s[case]["cpu"] for s in samples[name]))
                same = samples["old"][0][case]["digest"] == samples["new"][0][case]["digest"]
                (ow, oc), (nw, nc) = fig["old"], fig["new"]
                print(f"{case:<22}{side:>5}²{threads:>4}{ow:>9.2f}{nw:>9.2f}{ow / nw:>7.2f}"
                      f"{oc:>9.2f}{nc:>9.2f}{oc / nc:>7.2f}  {'same' if same else 'DIFFER'}", flush=True)
    print()
    print("ratio: old over new (above 1: the new build is faster); cpu: process CPU time of all threads")
    print("per frame; bits: whether the first result of each case has the same digest in both builds")


if __name__ == "__main__":
    main()
