"""Fuzzing of the workflow layer's readers and of the `velquist integrate` command.

Writes sound CBF, EDF, TIFF, HDF5 and PONI files, mutates them (cuts, bit
flips, overwritten and inserted bytes, header numbers replaced by extreme
values, repeated blocks), and reads each mutated file in a worker process
that runs under a memory limit, with a time limit per case:

* a frame file through ``velquist_tools.frames.iter_frames`` (and every
  ``COMMAND_EVERY``-th one through ``velquist integrate`` as well);
* a PONI file through ``velquist_tools.poni.load_poni`` and the command.

A case passes when it ends in time with frames, per-frame errors or one
clear error line, and the command exits with 0, 1 or 2 without a traceback.
A hang, a traceback, an unexpected exception or a worker that dies is a
finding: the input is kept in the findings folder and the run fails.

    python fuzz/layer/fuzz_layer.py --seconds 60 [--seed N] [--work DIR]
"""
from __future__ import annotations

import argparse
import collections
import gzip
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CASE_TIME_LIMIT_S = 60.0  # a hang guard per case on a loaded machine; reads take milliseconds
READ_TIME_LIMIT_S = 10.0  # the layer's own per-file limit, inside the worker
WORKER_MEMORY_BYTES = 6 << 30
COMMAND_EVERY = 8

HERE = os.path.dirname(os.path.abspath(__file__))


# --- seeds ----------------------------------------------------------------------------------------

def write_seeds(folder: str) -> list:
    """(format, path) of sound files written by independent writers."""
    import fabio
    import h5py
    import hdf5plugin
    import numpy as np
    import tifffile

    rng = np.random.default_rng(0)
    image = (rng.integers(0, 500, (24, 32)) + np.arange(32)).astype(np.int32)
    seeds = []

    def path(name):
        p = os.path.join(folder, name)
        seeds.append((name.split(".")[-1] if not name.endswith(".poni") else "poni", p))
        return p

    fabio.cbfimage.CbfImage(data=image).write(path("byte_offset.cbf"))
    with open(os.path.join(folder, "byte_offset.cbf"), "rb") as f, \
            gzip.open(path("byte_offset.cbf.gz"), "wb") as out:
        out.write(f.read())
    fabio.edfimage.EdfImage(data=image.astype(np.float32)).write(path("float.edf"))
    edf = fabio.edfimage.EdfImage(data=image.astype(np.uint16))
    edf.append_frame(data=(image * 2).astype(np.uint16))
    edf.write(path("two_frames.edf"))
    tifffile.imwrite(path("uint16.tif"), image.astype(np.uint16))
    tifffile.imwrite(path("deflate.tif"), image.astype(np.float32), compression="zlib")
    tifffile.imwrite(path("two_pages.tif"), np.stack([image, image]).astype(np.uint16))
    with h5py.File(path("plain.h5"), "w") as f:
        f["data"] = np.stack([image, image + 1])
    with h5py.File(path("nexus.h5"), "w") as f:  # found through the NeXus default chain
        data = f.create_group("entry/data")
        f.attrs["default"] = "entry"
        f["entry"].attrs.update({"NX_class": "NXentry", "default": "data"})
        data.attrs.update({"NX_class": "NXdata", "signal": "images"})
        data.create_dataset("images", data=np.stack([image] * 3), chunks=(1, 24, 32),
                            **hdf5plugin.Bitshuffle(cname="lz4"))
    with h5py.File(path("gzip.h5"), "w") as f:
        det = f.create_group("entry/instrument/detector")
        det.attrs["NX_class"] = "NXdetector"
        det.create_dataset("data", data=np.stack([image] * 2), chunks=(1, 24, 32),
                           compression="gzip")
    # An Eiger-style master: numbered blocks as external links (to absolute paths, so that
    # a mutated master in another folder still reaches them).
    blocks = []
    for k in range(2):
        block = os.path.join(folder, f"block_{k + 1:06d}.data")  # not a seed itself
        with h5py.File(block, "w") as f:
            f.create_dataset("entry/data/data", data=np.stack([image + k] * 2),
                             chunks=(1, 24, 32), compression="gzip")
        blocks.append(block)
    with h5py.File(path("eiger_master.h5"), "w") as f:
        data = f.create_group("entry/data")
        data.attrs["NX_class"] = "NXdata"
        for k, block in enumerate(blocks):
            data[f"data_{k + 1:06d}"] = h5py.ExternalLink(block, "/entry/data/data")
    with open(path("detector.poni"), "w") as f:
        f.write("# Nota: fuzz seed\nPixelSize1: 0.0001\nPixelSize2: 0.0001\nDistance: 0.1\n"
                "Poni1: 0.0012\nPoni2: 0.0016\nRot1: 0.01\nRot2: -0.02\nRot3: 0.0\n"
                "Wavelength: 1e-10\n")
    return seeds


# --- mutations ------------------------------------------------------------------------------------

_NUMBER = re.compile(rb"\d{1,12}")
_EXTREMES = [b"0", b"-1", b"1", b"65535", b"2147483647", b"4294967296", b"9999999",
             b"30000", b"99999999999", b"-2147483648", b"nan", b"1e308"]


def mutate(data: bytes, rng: random.Random) -> bytes:
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        op = rng.randrange(7)
        if op == 0 and len(b) > 1:  # cut (a file still being written)
            del b[rng.randrange(1, len(b)):]
        elif op == 1 and b:  # flip bits
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        elif op == 2 and b:  # overwrite bytes with extreme values
            i = rng.randrange(len(b))
            b[i:i + 4] = rng.choice([b"\xff\xff\xff\xff", b"\x00\x00\x00\x00", b"\x7f\xff\xff\xff",
                                     bytes(rng.randrange(256) for _ in range(4))])
        elif op == 3:  # insert bytes
            i = rng.randrange(len(b) + 1)
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        elif op == 4:  # a header number replaced by an extreme one
            head = bytes(b[:4096])
            numbers = list(_NUMBER.finditer(head))
            if numbers:
                m = rng.choice(numbers)
                b[m.start():m.end()] = rng.choice(_EXTREMES)
        elif op == 5 and len(b) > 16:  # repeat a block
            i = rng.randrange(len(b) - 8)
            j = rng.randrange(i + 1, min(len(b), i + 4096) + 1)
            b[j:j] = b[i:j]
        elif op == 6 and len(b) > 8:  # point a 4-byte offset back to the file's start
            i = rng.randrange(len(b) - 4)
            b[i:i + 4] = rng.choice([b"\x08\x00\x00\x00", b"\x00\x00\x00\x08"])
    return bytes(b)


# --- the worker -----------------------------------------------------------------------------------

def worker() -> None:
    """Reads cases (JSON lines) from stdin, answers one JSON line per case."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (WORKER_MEMORY_BYTES, WORKER_MEMORY_BYTES))
    from velquist_tools import cli, frames
    from velquist_tools.poni import load_poni

    frames.FILE_TIME_LIMIT_S = READ_TIME_LIMIT_S
    out = sys.stdout
    sys.stdout = io.StringIO()  # nothing but answers on the pipe
    for line in sys.stdin:
        case = json.loads(line)
        answer = {"outcome": [], "problem": None}
        try:
            if case["format"] == "poni":
                try:
                    load_poni(case["path"])
                    answer["outcome"].append("poni-read")
                except (ValueError, OSError):
                    answer["outcome"].append("poni-error")
            else:
                try:
                    for item in frames.iter_frames(case["path"]):
                        answer["outcome"].append(type(item).__name__)
                        error = getattr(item, "error", "")
                        if "\n" in error or "Traceback" in error:
                            answer["problem"] = f"a frame error of several lines: {error!r}"
                except frames.SourceError:
                    answer["outcome"].append("SourceError")
            if case["command"]:
                err = io.StringIO()
                real_err, sys.stderr = sys.stderr, err
                try:
                    status = cli.main(["integrate", "-q", "--bins", "20",
                                       "--poni", case["poni"], "-o", case["output"],
                                       case["input"]])
                except SystemExit as e:
                    status = e.code
                finally:
                    sys.stderr = real_err
                answer["outcome"].append(f"exit-{status}")
                if status not in (0, 1, 2) or "Traceback" in err.getvalue():
                    answer["problem"] = f"command exit {status}: {err.getvalue()[-2000:]}"
        except BaseException as e:  # noqa: BLE001  (every escape is a finding)
            import traceback

            answer["problem"] = "".join(traceback.format_exception(e))[-4000:]
        answer["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        out.write(json.dumps(answer) + "\n")
        out.flush()


# --- the driver -----------------------------------------------------------------------------------

class Worker:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, start_new_session=True)

    def run(self, case: dict):
        """The worker's answer, or None when it did not answer in time (then it is killed)."""
        import select

        self.proc.stdin.write(json.dumps(case) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], CASE_TIME_LIMIT_S)
        line = self.proc.stdout.readline() if ready else ""
        return json.loads(line) if line else None

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the worker and its HDF5 helper
        except ProcessLookupError:
            pass
        self.proc.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", default=None, help="folder for cases and findings")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker()
        return 0
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    rng = random.Random(seed)
    work = args.work or tempfile.mkdtemp(prefix="velquist-fuzz-layer-")
    seeds_dir, cases_dir = os.path.join(work, "seeds"), os.path.join(work, "cases")
    findings = os.path.join(work, "findings")
    for d in (seeds_dir, cases_dir, findings):
        os.makedirs(d, exist_ok=True)
    seeds = write_seeds(seeds_dir)
    poni = next(p for fmt, p in seeds if fmt == "poni")
    frame_seed = next(p for fmt, p in seeds if fmt == "cbf")
    counts = collections.Counter()
    outcomes = collections.defaultdict(collections.Counter)
    problems = []
    peak_rss_mb = 0
    deadline = time.monotonic() + args.seconds
    w = Worker()
    n = 0
    try:
        while time.monotonic() < deadline:
            fmt, source = rng.choice(seeds)
            with open(source, "rb") as f:
                data = mutate(f.read(), rng)
            name = f"case{n:06d}_{os.path.basename(source)}"
            path = os.path.join(cases_dir, name)
            with open(path, "wb") as f:
                f.write(data)
            command = fmt == "poni" or n % COMMAND_EVERY == 0
            case = {"format": fmt, "path": path, "command": command,
                    "poni": path if fmt == "poni" else poni,
                    "input": frame_seed if fmt == "poni" else path,
                    "output": os.path.join(cases_dir, "out.h5")}
            n += 1
            counts[fmt] += 1
            answer = w.run(case)
            if answer is None:
                w.kill()
                status = w.proc.returncode
                answer = {"outcome": [], "problem": f"no answer within {CASE_TIME_LIMIT_S:g} s"
                          if status == -signal.SIGKILL else f"worker ended ({status})"}
                w = Worker()
            peak_rss_mb = max(peak_rss_mb, answer.get("peak_rss_mb", 0))
            for o in answer["outcome"]:
                outcomes[fmt][o if o in ("Frame", "FrameError") or not o[0].isupper()
                              else o] += 1
            if not answer["outcome"]:
                outcomes[fmt]["none"] += 1
            if answer["problem"]:
                kept = os.path.join(findings, name)
                shutil.copyfile(path, kept)
                problems.append((kept, answer["problem"]))
                print(f"FINDING {kept}: {answer['problem']}", file=sys.stderr)
            else:
                os.unlink(path)
    finally:
        w.kill()
    print(f"layer fuzz: seed {seed}, {n} cases in {args.seconds:g} s, "
          f"{len(problems)} findings, worker peak memory {peak_rss_mb} MB "
          f"(work folder {work})")
    for fmt in sorted(counts):
        detail = ", ".join(f"{k} {v}" for k, v in sorted(outcomes[fmt].items()))
        print(f"  {fmt}: {counts[fmt]} cases; {detail}")
    if not problems and args.work is None:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
