"""Ctrl-C during long calls and while a streaming iterator waits: the signal
handler's exception comes out within a fraction of a second, and what was
interrupted stays usable."""
import contextlib
import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velquist
from moduledata import SMALL_DETECTOR

SMALL = np.random.default_rng(5).random((64, 64)) * 100
SLOW_N_SS = 150  # 22,500 sub-pixels per pixel: the table takes over ten seconds to build
PROMPT = 3.0  # seconds; every interrupted call runs for well over ten seconds otherwise


class Interrupted(Exception):
    pass


@contextlib.contextmanager
def sigint_after(delay):
    """Send this process SIGINT after `delay` seconds, from a timer thread; the
    handler raises Interrupted (not KeyboardInterrupt, which a late signal
    would turn into the end of the whole test session)."""

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)


def interrupted_after(call, delay=0.2):
    """Seconds from the start of call() until it raised Interrupted."""
    start = time.monotonic()
    with pytest.raises(Interrupted), sigint_after(delay):
        call()
    return time.monotonic() - start


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def slow(**kwargs):
    return make(method="supersampled", n_ss=SLOW_N_SS, **kwargs)


def circle(n=50):
    return [(300 + 80 * math.cos(2 * math.pi * i / n), 310 + 80 * math.sin(2 * math.pi * i / n)) for i in range(n)]


LONG_CALLS = {
    "table-build": lambda: slow().integrate1d(SMALL, 100),
    "table-build-2d": lambda: slow().integrate2d(SMALL, 50, 36),
    "list-batch-paths": None,  # filled in by the test: needs a file
    "list-batch-arrays": lambda: slow().batch1d([SMALL, SMALL], 100),
    "multi": lambda: velquist.MultiIntegrator([slow(radial_range=(0.0, 0.1))]).integrate1d([SMALL], 100),
    # Collinear points: no sample fits an ellipse, so no consensus ever cuts
    # the number of samples short and all of them are drawn.
    "ransac": lambda: velquist.ransac_ellipses([(float(i), 2.0 * i + 1.0) for i in range(50)],
                                               max_iterations=10**8),
    "ring-centre": lambda: velquist.estimate_ring_center(circle(), max_trials=2 * 10**6),
}


@pytest.mark.parametrize("name", LONG_CALLS.keys())
def test_sigint_stops_a_long_call_at_its_next_chunk(name, tmp_path):
    call = LONG_CALLS[name]
    if call is None:
        import tifffile

        path = str(tmp_path / "frame.tif")
        tifffile.imwrite(path, SMALL.astype(np.uint32))
        call = lambda: slow().batch1d([path, path], 100, num_workers=2, num_threads=1)  # noqa: E731
    assert interrupted_after(call) < PROMPT


def test_ctrl_c_raises_keyboard_interrupt(small_detector):
    """The interpreter's own SIGINT handler, in a process of its own."""
    script = f"""
import os, signal, threading, time
import numpy as np
import velquist
integ = velquist.Integrator.from_poni_dict({small_detector!r}, method="supersampled", n_ss={SLOW_N_SS})
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    integ.integrate1d(np.ones((64, 64)), 100)
except KeyboardInterrupt:
    print(time.monotonic() - start)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < PROMPT


def test_an_interrupted_table_build_leaves_the_integrator_usable():
    integ = slow()
    interrupted_after(lambda: integ.integrate1d(SMALL, 100))
    # The setter needs the core to itself and a healthy lock: the work has
    # really ended, and nothing half-built was kept.
    integ.set_method("supersampled", n_ss=3)
    expected = make(method="supersampled", n_ss=3).integrate1d(SMALL, 100).intensity
    assert integ.integrate1d(SMALL, 100).intensity == expected


def test_a_waiting_iterator_raises_and_then_goes_on():
    go = threading.Event()

    def frames():
        go.wait(60)  # the feeder thread waits here, as a slow generator would
        yield SMALL
        yield SMALL

    it = make().batch1d_iter(frames(), 10)
    assert interrupted_after(lambda: next(it)) < PROMPT
    go.set()
    assert [r.filename for r in it] == ["iter[0]", "iter[1]"]
    assert it.completed == 2


def test_a_handler_that_does_not_raise_lets_the_call_finish():
    seen = []
    previous = signal.signal(signal.SIGINT, lambda *a: seen.append(1))
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        result = make(method="supersampled", n_ss=30).integrate1d(SMALL, 100)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert seen == [1]
    assert result.intensity == make(method="supersampled", n_ss=30).integrate1d(SMALL, 100).intensity


def test_a_forked_child_runs_long_calls_too():
    """The thread that runs the main thread's calls does not survive fork():
    a child must start its own rather than wait for it forever."""
    expected = make().integrate1d(SMALL, 50).intensity  # the parent's helper is running
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        ok = False
        try:
            ok = make().integrate1d(SMALL, 50).intensity == expected
        finally:
            os.write(write, b"1" if ok else b"0")
            os._exit(0)
    os.close(write)
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.01)
    with os.fdopen(read, "rb") as f:
        assert f.read() == b"1"


def test_the_borrow_is_held_while_a_handler_runs_during_a_call():
    """A handler runs on the calling thread while the call waits: it may read
    the integrator but not change it under the running work."""
    integ = make(method="supersampled", n_ss=60)  # a few tenths of a second
    seen = []

    def handler(signum, frame):
        seen.append(integ.get_unit())
        try:
            integ.set_unit("2th_deg")
        except RuntimeError as e:
            seen.append(str(e))

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        integ.integrate1d(SMALL, 100)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert seen == ["2th_rad", "Already borrowed"]
    assert integ.get_unit() == "2th_rad"
