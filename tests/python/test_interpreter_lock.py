"""Long calls let go of the interpreter lock while the C++ core works: other
Python threads keep running meanwhile, and results do not change."""
import faulthandler
import math
import sys
import threading
import time

import numpy as np
import pytest

import velquist
from moduledata import SMALL_DETECTOR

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


# While a call keeps the interpreter lock, a thread waiting for it gets it only
# after the switch interval, once the call is back in Python code: at most one
# tick per interval. A call that lets go of the lock leaves the ticker its own
# pace, one tick per millisecond or so.
SWITCH_INTERVAL = 0.1  # seconds
TICK = 0.001  # seconds between ticks
# The calls repeat until they have run this long together: many switch
# intervals, whatever the speed of the machine.
SPAN = 1.0  # seconds
# Ticks per second the ticker must reach: five times what a lock-holding call
# allows, and a twentieth of its own pace, which leaves room for a loaded
# machine.
MIN_TICK_RATE = 5 / SWITCH_INTERVAL


def ticks_during(call):
    """The results of call(), repeated until the calls took SPAN seconds together,
    and how often a ticker thread ran per second meanwhile."""
    stop = threading.Event()
    ticks = [0]

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(TICK)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        results = []
        before = ticks[0]
        start = time.perf_counter()
        while time.perf_counter() - start < SPAN:
            results.append(call())
        rate = (ticks[0] - before) / (time.perf_counter() - start)
        return results, rate
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(interval)


def ring_points(n_rings=6, per_ring=400):
    points = []
    for k in range(n_rings):
        r = 60.0 + 45.0 * k
        for i in range(per_ring):
            phi = 2 * math.pi * i / per_ring
            points.append((500.0 + r * math.cos(phi), 520.0 + r * math.sin(phi)))
    return points


IMAGE = np.random.default_rng(3).random((400, 400))
POINTS = ring_points()
LONG_CALLS = {
    "first-integrate1d": lambda: make().integrate1d(IMAGE, 2000).intensity,
    "first-integrate2d": lambda: make().integrate2d(IMAGE, 400, 360).intensity,
    "ransac": lambda: [
        (e.center, e.semi_major) for e in velquist.ransac_ellipses(POINTS, max_iterations=5000).ellipses
    ],
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_other_threads_run_during_long_calls_and_results_stay(call):
    results, rate = ticks_during(call)
    assert rate >= MIN_TICK_RATE
    assert all(r == results[0] for r in results)


def test_the_tick_rate_tells_a_call_that_keeps_the_lock():
    """The measure itself: a C loop that keeps the lock (the builtin sum over a
    range runs no Python code) leaves the ticker far below the rate asked of
    the engine's calls."""
    _, rate = ticks_during(lambda: sum(range(3_000_000)))
    assert rate < MIN_TICK_RATE
