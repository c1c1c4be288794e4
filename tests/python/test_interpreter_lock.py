"""Long calls let go of the interpreter lock while the C++ core works: other
Python threads keep running meanwhile, and results do not change."""
import faulthandler
import math
import threading
import time

import numpy as np
import pytest

import velquist
from conftest import SMALL_DETECTOR

WAIT = 60.0  # seconds; a call that kept the lock would hang: end with a traceback instead


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def run_while_blocked(call, release):
    """Run call(), which waits on a fifo until `release` runs on another
    thread: it can only return when it waits without the interpreter lock."""
    opener = threading.Thread(target=release)
    opener.start()
    faulthandler.dump_traceback_later(WAIT, exit=True)
    try:
        try:
            return call()
        except ValueError as e:
            return e
    finally:
        faulthandler.cancel_dump_traceback_later()
        opener.join()


def failed_item(results):
    (r,) = results
    return r.is_err()


BLOCKING_CALLS = {
    "integrate1d": (lambda p: make().integrate1d(p, 10), "Failed to load TIFF: "),
    "integrate2d": (lambda p: make().integrate2d(p, 8, 6), "Failed to load TIFF: "),
    "multi-integrate1d": (
        lambda p: velquist.MultiIntegrator([make(radial_range=(0.0, 0.1))]).integrate1d([p], 10),
        "Failed to load TIFF for detector 0: ",
    ),
    "multi-batch1d": (
        lambda p: velquist.MultiIntegrator([make(radial_range=(0.0, 0.1))]).batch1d([[p]], 10),
        "Failed to load TIFF for detector 0 frame 0: ",
    ),
    "batch1d": (lambda p: failed_item(make().batch1d([p], 10)), None),
    "batch2d": (lambda p: failed_item(make().batch2d([p], 8, 6)), None),
}


@pytest.mark.parametrize("call, message", BLOCKING_CALLS.values(), ids=BLOCKING_CALLS.keys())
def test_file_reads_and_batch_waits_run_without_the_lock(fifo, call, message):
    path, release = fifo
    outcome = run_while_blocked(lambda: call(path), release)
    if message is None:
        assert outcome is True
    else:
        assert isinstance(outcome, ValueError) and str(outcome).startswith(message)


def ticks_during(call):
    """call()'s result, and how often a ticker thread ran while it worked."""
    stop = threading.Event()
    ticks = [0]

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks[0]
        result = call()
        return result, ticks[0] - before
    finally:
        stop.set()
        ticker.join()


def ring_points(n_rings=6, per_ring=400):
    points = []
    for k in range(n_rings):
        r = 60.0 + 45.0 * k
        for i in range(per_ring):
            phi = 2 * math.pi * i / per_ring
            points.append((500.0 + r * math.cos(phi), 520.0 + r * math.sin(phi)))
    return points


IMAGE = np.random.default_rng(3).random((400, 400))
# Each takes a few tenths of a second at least: a call holding the lock would
# let the ticker run once or twice at most.
LONG_CALLS = {
    "first-integrate1d": lambda: make().integrate1d(IMAGE, 2000).intensity,
    "first-integrate2d": lambda: make().integrate2d(IMAGE, 400, 360).intensity,
    "ransac": lambda: [
        (e.center, e.semi_major) for e in velquist.ransac_ellipses(ring_points(), max_iterations=5000).ellipses
    ],
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_other_threads_run_during_long_calls_and_results_stay(call):
    result, ticks = ticks_during(call)
    assert ticks >= 10
    assert result == call()
