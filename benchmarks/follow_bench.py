"""Can a followed folder keep up with a detector writing 100 frames/s of 1 megapixel?

1. Live: a separate writer process puts CBF files (1024 x 1024 int32, Poisson
   noise) into a folder at a fixed rate while ``FrameIntegrator.series(folder,
   follow=True)`` integrates them (1000 bins, exact pixel splitting) into a
   NeXus file in SWMR mode. The lag of each frame is the time from its scheduled
   write to its row in the output; a run that keeps up has a flat lag, one that
   does not has a lag growing by (1/achieved − 1/rate) per frame.
2. Where the time goes: the same frames through each stage alone (listing and
   checking the folder, reading and decoding the CBF files, integrating, writing
   the NeXus rows), in frames per second.

    python benchmarks/follow_bench.py [--rate 100] [--frames 300] [--workdir DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from end_to_end import GEOMETRY, poni_file_text, synthetic_calibrant_image  # noqa: E402

SHAPE = (1024, 1024)
BINS = 1000
DISTINCT = 16  # distinct frames, written in turn

WRITER = r"""
import os, sys, time
blobs_dir, folder, n, rate, t0 = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
blobs = [open(os.path.join(blobs_dir, name), "rb").read() for name in sorted(os.listdir(blobs_dir))]
for i in range(n):
    delay = t0 + i / rate - time.time()
    if delay > 0:
        time.sleep(delay)
    with open(os.path.join(folder, f"frame_{i}.cbf"), "wb") as f:  # written in place, not renamed
        f.write(blobs[i % len(blobs)])
"""


def make_blobs(workdir):
    import fabio

    rng = np.random.default_rng(1)
    base = synthetic_calibrant_image(GEOMETRY, SHAPE)
    blobs = os.path.join(workdir, "blobs")
    os.makedirs(blobs, exist_ok=True)
    for i in range(DISTINCT):
        frame = rng.poisson(base).astype(np.int32)
        fabio.cbfimage.CbfImage(data=frame).write(os.path.join(blobs, f"b_{i:03d}.cbf"))
    poni = os.path.join(workdir, "g.poni")
    with open(poni, "w") as f:
        f.write(poni_file_text(GEOMETRY))
    return blobs, poni


def live(workdir, blobs, poni, n, rate):
    from velquist_tools import FrameIntegrator
    from velquist_tools.writers import NexusWriter

    folder = os.path.join(workdir, "live")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    fi = FrameIntegrator(poni, bins=BINS)
    fi.integrate(np.zeros(SHAPE))  # tables built before the detector starts, as at a beamline
    t0 = time.time() + 1.0
    writer = subprocess.Popen([sys.executable, "-c", WRITER, blobs, folder, str(n), str(rate),
                               repr(t0)])
    lags = []
    stop = threading.Event()
    out = os.path.join(workdir, "live.h5")
    with NexusWriter(out, fi.poni, fi.settings, swmr=True) as w:
        for fr in fi.series(folder, follow=True, idle_timeout=600, stop=stop):
            w.add(fr)
            i = int(os.path.basename(fr.label)[6:-4])
            lags.append(time.time() - (t0 + i / rate))
            if len(lags) == n:
                stop.set()
    writer.wait()
    end = t0 + (n - 1) / rate + lags[-1]
    achieved = n / (end - t0)
    print(f"\n1. Live folder: {n} frames of {SHAPE[0]}x{SHAPE[1]} written at {rate:g} frames/s, "
          f"{BINS} bins, pixel splitting, NeXus (SWMR) out")
    print(f"{'achieved fps':>13} {'lag median s':>13} {'lag max s':>10} {'lag first/last s':>17}")
    print(f"{achieved:>13.1f} {np.median(lags):>13.3f} {max(lags):>10.3f} "
          f"{lags[0]:>8.3f}/{lags[-1]:.3f}")


def stages(workdir, blobs, poni, n):
    from velquist_tools import FrameIntegrator
    from velquist_tools.follow import FolderWatch
    from velquist_tools.frames import FrameRef, read_refs
    from velquist_tools.writers import NexusWriter

    folder = os.path.join(workdir, "full")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    names = sorted(os.listdir(blobs))
    for i in range(n):
        shutil.copy(os.path.join(blobs, names[i % len(names)]),
                    os.path.join(folder, f"frame_{i}.cbf"))
    fi = FrameIntegrator(poni, bins=BINS)
    fi.integrate(np.zeros(SHAPE))
    rows = []

    def timed(name, fn):
        t = time.perf_counter()
        fn()
        rows.append((name, n / (time.perf_counter() - t)))

    def watch_only():  # listing and stat of every file, twice (a file must be seen unchanged)
        w = FolderWatch(folder=folder)
        for _ in range(2):
            for path in w.listing():
                os.stat(path)

    refs = [FrameRef(path=os.path.join(folder, f"frame_{i}.cbf")) for i in range(n)]
    frames = []
    timed("list + stat", watch_only)
    timed("read CBF", lambda: frames.extend(read_refs(refs)))
    results = []
    timed("integrate", lambda: results.extend(fi._series(iter(frames))))
    out = os.path.join(workdir, "stages.h5")
    timed("write NeXus", lambda: _write(NexusWriter(out, fi.poni, fi.settings, swmr=True), results))
    everything = []
    timed("follow, all", lambda: everything.extend(
        fi.series(folder, follow=True, idle_timeout=0.3, poll_interval=0.02)))
    print(f"\n2. Stages alone over {n} frames already in the folder (frames/s; 'follow, all' "
          "includes its final 0.3 s idle wait)")
    print(f"{'stage':<13} {'fps':>8}")
    for name, fps in rows:
        print(f"{name:<13} {fps:>8.1f}")


def _write(writer, results):
    with writer as w:
        for r in results:
            w.add(r)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=100.0)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="velquist-follow-")
    try:
        blobs, poni = make_blobs(workdir)
        live(workdir, blobs, poni, args.frames, args.rate)
        stages(workdir, blobs, poni, args.frames)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
