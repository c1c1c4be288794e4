"""Batch integration: list and streaming forms, per-item failures, ordering,
progress, thread counts and the in-use rule of the integrator."""
import faulthandler
import os
import threading
import time
import tracemalloc
import weakref

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR

SHAPE = (24, 20)
N = 30
WAIT = 60.0  # seconds; generous bound on waiting for worker threads to end


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def frame(seed, shape=SHAPE):
    return np.random.default_rng(seed).integers(0, 1000, size=shape).astype(np.float64)


@pytest.fixture
def write_tiff(tmp_path):
    def write(name, data):
        path = tmp_path / name
        tifffile.imwrite(path, np.asarray(data).astype(np.uint32))
        return str(path)

    return write


@pytest.fixture
def paths(write_tiff):
    return [write_tiff(f"f{i}.tif", frame(i)) for i in range(4)]


def names(results):
    return [r.filename for r in results]


def wait_until(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "worker threads did not end"
        time.sleep(0.01)


def set_unit_succeeds(integ):
    try:
        integ.set_unit("2th_deg")
    except ValueError as e:
        assert str(e) == "Integrator is in use by a batch operation"
        return False
    integ.set_unit("2th_rad")
    return True


# ---- order and per-item outcomes ----


def test_list_mode_keeps_input_order_behind_a_slow_first_file(write_tiff, paths):
    big = write_tiff("big.tif", frame(9, (1500, 1500)))
    integ = make()
    results = integ.batch1d([big] + paths, N, num_workers=5, num_threads=1)
    assert names(results) == [big] + paths
    for r, p in zip(results, [big] + paths):
        assert r.result.intensity == integ.integrate1d(p, N).intensity


def test_streaming_keeps_input_order_behind_a_blocked_first_file(fifo, paths):
    blocked, release = fifo
    integ = make()
    it = integ.batch1d_iter([blocked] + paths, N, num_workers=5, num_threads=1)
    opener = threading.Thread(target=release)
    opener.start()
    results = list(it)  # waits without the interpreter lock, so the opener runs
    opener.join()
    assert names(results) == [blocked] + paths
    assert results[0].is_err() and all(r.is_ok() for r in results[1:])
    assert (it.completed, it.total, it.progress) == (5, 5, 1.0)


def corrupt(tmp_path):
    path = tmp_path / "corrupt.tif"
    path.write_bytes(b"II*\x00" + b"\xff" * 40)
    return str(path)


@pytest.mark.parametrize(
    "run",
    [
        lambda integ, p: integ.batch1d(p, N, num_workers=2),
        lambda integ, p: list(integ.batch1d_iter(p, N, num_workers=3)),
        lambda integ, p: integ.batch2d(p, 8, 6, num_workers=2),
        lambda integ, p: list(integ.batch2d_iter(p, 8, 6, num_workers=1)),
        lambda integ, p: list(integ.batch1d_iter(iter(p), N, num_workers=2)),
    ],
    ids=["batch1d", "batch1d_iter", "batch2d", "batch2d_iter", "generator"],
)
def test_unreadable_files_fail_alone(tmp_path, paths, run):
    missing = str(tmp_path / "missing.tif")
    inputs = [paths[0], missing, paths[1], corrupt(tmp_path), paths[2]]
    results = run(make(), inputs)
    assert names(results) == inputs
    assert [r.is_ok() for r in results] == [True, False, True, False, True]
    assert results[1].error == "No such file or directory (os error 2)" and results[1].result is None
    assert results[3].error  # the TIFF reader's description


@pytest.mark.parametrize(
    "kind",
    ["batch1d-paths", "batch1d-arrays", "batch1d_iter-paths", "batch1d_iter-arrays", "generator",
     "batch2d-paths", "batch2d_iter-arrays"],
)
def test_an_engine_failure_fails_only_its_item(write_tiff, kind):
    """A frame whose shape differs from the mask's fails; every other frame still yields its result."""
    integ = make()
    integ.set_mask(np.zeros(SHAPE, dtype=bool))
    arrays = [frame(0), frame(1, (12, 20)), frame(2), frame(3)]
    paths = [write_tiff(f"m{i}.tif", a) for i, a in enumerate(arrays)]
    run = {
        "batch1d-paths": lambda: integ.batch1d(paths, N, num_workers=2),
        "batch1d-arrays": lambda: integ.batch1d(arrays, N),
        "batch1d_iter-paths": lambda: list(integ.batch1d_iter(paths, N, num_workers=1)),
        "batch1d_iter-arrays": lambda: list(integ.batch1d_iter(arrays, N)),
        "generator": lambda: list(integ.batch1d_iter((a for a in arrays), N, num_workers=2)),
        "batch2d-paths": lambda: integ.batch2d(paths, 8, 6, num_workers=4),
        "batch2d_iter-arrays": lambda: list(integ.batch2d_iter(arrays, 8, 6, num_workers=2)),
    }[kind]
    results = run()
    assert len(results) == 4
    assert [r.is_ok() for r in results] == [True, False, True, True]
    assert results[1].error == "mask dim1 mismatch: mask = 24, data = 12"


def test_results_equal_single_integrations(paths):
    integ = make(method="counting")
    arrays = [frame(i) for i in range(3)]
    for kwargs, attrs in [
        ({}, ["radial", "intensity"]),
        ({"errors": True}, ["radial", "intensity", "errors"]),
        ({"errors": True, "azimuthal_std": True}, ["radial", "intensity", "errors", "azimuthal_std"]),
    ]:
        singles = [integ.integrate1d(a, N, **kwargs) for a in arrays]
        for results in (integ.batch1d(arrays, N, **kwargs), list(integ.batch1d_iter(arrays, N, **kwargs))):
            for r, s in zip(results, singles):
                for attr in attrs:
                    assert np.array_equal(getattr(r.result, attr), getattr(s, attr), equal_nan=True), attr
    cake = integ.integrate2d(paths[0], 8, 6, errors=True, azimuthal_range=(-1.0, 2.0))
    for results in (integ.batch2d(paths[:1], 8, 6, True, (-1.0, 2.0)),
                    list(integ.batch2d_iter(paths[:1], 8, 6, True, (-1.0, 2.0)))):
        r = results[0].result
        assert (r.n_radial, r.n_azimuthal) == (8, 6)
        assert r.intensity == cake.intensity and r.errors == cake.errors


@pytest.mark.parametrize("method", ["pixel_split", "counting", "supersampled"])
def test_a_long_series_of_two_shapes_gives_each_frame_its_single_result(method):
    # Frames go through the engine in groups that share their table passes;
    # every frame must still get the bits of its own call, whatever group,
    # shape or position it has.
    integ = make(method=method)
    arrays = [frame(i, (30, 20) if i % 7 == 3 else SHAPE) for i in range(19)]
    singles = [integ.integrate1d(a, N, errors=True) for a in arrays]
    cakes = [integ.integrate2d(a, 8, 6, errors=True) for a in arrays]
    listed = [f"array[{i}]" for i in range(len(arrays))]
    for results, want in ((integ.batch1d(arrays, N, errors=True), listed),
                          (list(integ.batch1d_iter(arrays, N, errors=True)), listed),
                          (list(integ.batch1d_iter(iter(arrays), N, errors=True, num_workers=2)),
                           [f"iter[{i}]" for i in range(len(arrays))])):
        assert names(results) == want
        assert [(r.result.intensity, r.result.errors) for r in results] == [(s.intensity, s.errors) for s in singles]
    for results in (list(integ.batch2d_iter(arrays, 8, 6, True)), list(integ.batch2d_iter(iter(arrays), 8, 6, True))):
        assert [r.result.intensity for r in results] == [c.intensity for c in cakes]


def test_a_dropped_stream_over_a_list_keeps_its_arrays_until_the_workers_are_done():
    import gc
    import weakref

    integ = make()
    arrays = [frame(i, (300, 200)) for i in range(12)]
    expected = integ.integrate1d(arrays[-1], N).intensity
    refs = [weakref.ref(a) for a in arrays]
    for start in (integ.batch1d_iter, lambda a, n: integ.batch2d_iter(a, n, 6, num_workers=2)):
        it = start(arrays, N)
        next(it)
        del it
        gc.collect()
    del arrays
    gc.collect()
    # The workers go on reading the arrays after the caller let go of them;
    # once they are done the integrator is free and the arrays are released.
    wait_until(lambda: set_unit_succeeds(integ))
    wait_until(lambda: all(r() is None for r in refs))
    assert integ.integrate1d(frame(11, (300, 200)), N).intensity == expected


# ---- Python iterators ----


def refilled_buffer(values, note):
    buffer = np.empty_like(values[0])
    for v in values:
        buffer[...] = v
        note()
        yield buffer


def views_of_one_buffer(values, note):
    buffer = np.empty_like(values[0])
    for v in values:
        buffer[...] = v
        note()
        yield buffer[:]  # the stream holds the view's only reference, not its memory's


def arrays_reached_again_through_weak_references(values, note):
    previous = None
    for v in values:
        if previous is not None and previous() is not None:
            previous()[...] = -1.0
        box = [v.copy()]
        previous = weakref.ref(box[0])
        note()
        yield box.pop()  # the stream holds the only (strong) reference


@pytest.mark.parametrize("produce", [refilled_buffer, views_of_one_buffer,
                                     arrays_reached_again_through_weak_references],
                         ids=["same-buffer", "views", "weak-references"])
def test_a_producer_that_writes_into_arrays_it_handed_out_gets_each_items_own_result(fifo, produce):
    """The worker is held on a blocked file while the producer runs ahead and
    writes into what it handed out before: every item must still be
    integrated as it was when it was handed out."""
    blocked, release = fifo
    integ = make()
    values = [frame(i) for i in range(6)]
    singles = [integ.integrate1d(v, N).intensity for v in values]
    produced = []

    def gen():
        yield blocked
        yield from produce(values, lambda: produced.append(1))

    it = integ.batch1d_iter(gen(), N, num_workers=1)
    wait_until(lambda: len(produced) >= 3)  # two items queued, the third written and waiting for room
    release()
    results = list(it)
    assert names(results) == [blocked] + [f"iter[{i}]" for i in range(1, 7)]
    assert [r.result.intensity for r in results[1:]] == singles


def test_an_array_only_the_stream_holds_is_used_where_it_lies_until_its_result_is_taken(fifo):
    blocked, release = fifo
    integ = make()
    shape = (512, 512)  # 2 MiB, plain to see among the traced allocations
    expected = integ.integrate1d(frame(7, shape), N).intensity
    handed_out = threading.Event()

    def gen():
        yield blocked
        yield frame(7, shape)  # nobody but the stream refers to it
        handed_out.set()
        # Memory the array would share, were it given back too early.
        for _ in range(3):
            np.full(shape, -1.0)

    tracemalloc.start()
    try:
        it = integ.batch1d_iter(gen(), N, num_workers=1)
        wait_until(handed_out.is_set)
        # Queued behind the blocked file, not copied: the array is alive.
        assert tracemalloc.get_traced_memory()[0] > 1.5 * 2**20
        release()
        results = list(it)
        assert names(results) == [blocked, "iter[1]"]
        assert results[1].result.intensity == expected
        # Taking its result gave the array back.
        assert tracemalloc.get_traced_memory()[0] < 2**20
    finally:
        tracemalloc.stop()


def test_a_generator_that_raises_ends_with_a_failed_item():
    def gen():
        yield frame(0)
        yield frame(1)
        raise ValueError("boom")

    results = list(make().batch1d_iter(gen(), N))
    assert names(results) == ["iter[0]", "iter[1]", "iter[2]"]
    assert results[0].is_ok() and results[1].is_ok()
    assert results[2].error == "error: ValueError: boom"


@pytest.mark.parametrize(
    "bad, message",
    [
        (7, "Iterator item 2 must be a file path (str) or a 2D float64 numpy array"),
        (np.zeros(SHAPE, dtype=np.float32), "Iterator item 2 must be a file path (str) or a 2D float64 numpy array"),
        (np.asfortranarray(frame(5)), "Array must be C-contiguous (row-major) and float64"),
    ],
    ids=["int", "float32", "fortran"],
)
def test_a_bad_iterator_item_is_reported_and_ends_the_input(paths, bad, message):
    pulled = []

    def gen():
        for item in [paths[0], frame(1), bad, frame(3)]:
            pulled.append(item)
            yield item

    results = list(make().batch1d_iter(gen(), N, num_workers=2))
    assert names(results) == [paths[0], "iter[1]", "iter[2]"]
    assert [r.is_ok() for r in results] == [True, True, False]
    assert results[2].error == message
    assert len(pulled) == 3  # nothing is read after the bad item


def test_inputs_that_are_not_lists_of_one_kind_stream_as_iterators(paths):
    integ = make()
    mixed = integ.batch1d_iter([paths[0], frame(1)], N)
    assert mixed.total == 0 and names(list(mixed)) == [paths[0], "iter[1]"]
    chars = list(integ.batch1d_iter("ab", N))  # a str is iterated character by character
    assert names(chars) == ["a", "b"] and all(r.is_err() for r in chars)
    assert names(list(integ.batch1d_iter((p for p in ()), N))) == []


def test_progress_of_lists_and_generators(paths):
    integ = make()
    it = integ.batch1d_iter(paths, N, num_workers=2)
    assert iter(it) is it
    assert (it.total, it.completed, it.progress) == (4, 0, 0.0)
    next(it)
    assert (it.completed, it.progress) == (1, 0.25)
    assert len(list(it)) == 3
    assert (it.completed, it.progress) == (4, 1.0)
    with pytest.raises(StopIteration):
        next(it)

    gen = integ.batch2d_iter((p for p in paths), 8, 6)
    assert (gen.total, gen.progress) == (0, None)
    next(gen)
    assert (gen.completed, gen.progress) == (1, None)
    list(gen)
    assert (gen.total, gen.completed, gen.progress) == (0, 4, None)

    empty = integ.batch1d_iter([], N)
    assert (empty.total, empty.progress) == (0, None)
    with pytest.raises(StopIteration):
        next(empty)


def test_batch2d_iter_queues_more_arrays_than_the_queue_holds():
    arrays = [frame(i) for i in range(7)]
    results = list(make().batch2d_iter(arrays, 8, 6, num_workers=1))
    assert names(results) == [f"array[{i}]" for i in range(7)]
    assert all(r.is_ok() for r in results)


def test_a_consumer_that_falls_behind_holds_the_workers_back():
    queued = []

    def gen():
        for i in range(60):
            yield frame(i)
            queued.append(i)  # the feeder came back for more: item i is queued

    it = make().batch2d_iter(gen(), 8, 6, num_workers=1)
    first = next(it)
    time.sleep(0.5)  # the threads run ahead as far as they may
    # The first result (1), the results waiting for the consumer (2), the
    # worker's next group of items integrated together (at most 8), and the
    # queue refilled behind them (2); the item the feeder holds while it
    # waits to queue it is not counted yet.
    assert len(queued) <= 13
    assert names([first] + list(it)) == [f"iter[{i}]" for i in range(60)]


def test_the_feeder_waits_for_queue_room_without_the_interpreter_lock(fifo):
    """One worker blocked on its first file, the queue full: the feeder waits
    for room, and this thread must still run to unblock the worker."""
    blocked, release = fifo
    produced = []

    def gen():
        yield blocked
        for i in range(6):
            produced.append(i)
            yield frame(i)

    it = make().batch1d_iter(gen(), N, num_workers=1)
    # A feeder that kept the lock while waiting would stall this thread for
    # good: end the process with a traceback instead of hanging.
    faulthandler.dump_traceback_later(WAIT, exit=True)
    try:
        wait_until(lambda: len(produced) >= 3)  # two items queued, the third waits for room
        release()
    finally:
        faulthandler.cancel_dump_traceback_later()
    results = list(it)
    assert names(results) == [blocked] + [f"iter[{i}]" for i in range(1, 7)]


# ---- the in-use rule ----

SETTERS = {
    "set_unit": lambda i: i.set_unit("2th_deg"),
    "set_method": lambda i: i.set_method("counting"),
    "set_polarization_factor": lambda i: i.set_polarization_factor(0.9),
    "set_mask": lambda i: i.set_mask(np.zeros(SHAPE, dtype=np.uint8)),
    "clear_mask": lambda i: i.clear_mask(),
}


@pytest.mark.parametrize("setter", SETTERS.values(), ids=SETTERS.keys())
def test_setters_refuse_while_a_streaming_batch_runs(setter):
    go = threading.Event()

    def gen():
        go.wait(WAIT)
        yield frame(0)

    integ = make()
    it = integ.batch1d_iter(gen(), N, num_workers=2)
    with pytest.raises(ValueError, match="^Integrator is in use by a batch operation$"):
        setter(integ)
    assert integ.integrate1d(frame(1), N)  # integrations stay allowed
    go.set()
    assert len(list(it)) == 1
    setter(integ)  # every worker let go of the integrator before the iteration ended


def test_a_dropped_iterator_keeps_the_integrator_in_use_until_its_workers_end(fifo, paths):
    blocked, release = fifo
    integ = make()
    it = integ.batch1d_iter([blocked] + paths, N, num_workers=1)
    del it
    assert not set_unit_succeeds(integ)  # the chunk worker waits on the first file
    release()
    wait_until(lambda: set_unit_succeeds(integ))


def test_dropping_a_generator_stream_stops_its_threads_and_closes_the_generator():
    closed = threading.Event()

    def endless():
        try:
            while True:
                yield frame(0)
        finally:
            closed.set()

    integ = make()
    it = integ.batch1d_iter(endless(), N, num_workers=1)
    next(it)
    del it  # the workers stop at their next result; the feeder then finds no worker left
    assert closed.wait(WAIT)
    wait_until(lambda: set_unit_succeeds(integ))


def test_next_holds_the_iterator_while_it_waits():
    go = threading.Event()

    def gen():
        go.wait(WAIT)
        yield frame(0)

    it = make().batch1d_iter(gen(), N)
    got = []
    consumer = threading.Thread(target=lambda: got.extend(it))
    consumer.start()

    def held():
        try:
            it.completed
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            return True
        return False

    wait_until(held)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(it)
    go.set()
    consumer.join()
    assert names(got) == ["iter[0]"]


# ---- arguments ----

ALL_METHODS = {
    "batch1d": lambda i, **kw: i.batch1d([], N, **kw),
    "batch2d": lambda i, **kw: i.batch2d([], 8, 6, **kw),
    "batch1d_iter": lambda i, **kw: i.batch1d_iter([], N, **kw),
    "batch2d_iter": lambda i, **kw: i.batch2d_iter([], 8, 6, **kw),
}


@pytest.mark.parametrize("method", ALL_METHODS.values(), ids=ALL_METHODS.keys())
@pytest.mark.parametrize(
    "counts, message",
    [
        ({"num_threads": 0}, "num_threads must be > 0"),
        ({"num_workers": 0}, "num_workers must be > 0"),
        ({"num_workers": 0, "num_threads": 0}, "num_threads must be > 0"),
        ({"num_workers": 1025}, "num_workers must be at most 1024"),
        ({"num_workers": 2**62}, "num_workers must be at most 1024"),
    ],
    ids=["threads", "workers", "both", "workers-above-limit", "workers-absurd"],
)
def test_thread_count_messages(method, counts, message):
    with pytest.raises(ValueError) as info:
        method(make(), **counts)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, fragments",
    [
        (lambda i: i.batch1d([], 0), ValueError, ["n_points must be positive"]),
        (lambda i: i.batch1d_iter([], 0), ValueError, ["n_points must be positive"]),
        (lambda i: i.batch1d("a.tif", N), TypeError, ["argument 'images'", "BatchImageInput", "Paths", "Arrays"]),
        (lambda i: i.batch1d(["a.tif", frame(0)], N), TypeError, ["BatchImageInput"]),
        (lambda i: i.batch1d([np.zeros(SHAPE, np.float32)], N), TypeError, ["BatchImageInput"]),
        (lambda i: i.batch2d("a.tif", 8, 6), TypeError, ["argument 'tiff_paths'"]),
        (lambda i: i.batch2d([frame(0)], 8, 6), TypeError, ["argument 'tiff_paths'"]),
        (lambda i: i.batch1d([], N, num_workers=-1), OverflowError, ["argument 'num_workers'"]),
        (lambda i: i.batch1d([], N, True, None, None, True), TypeError, []),  # azimuthal_std is keyword-only
        (lambda i: i.batch1d_iter(5, N), ValueError,
         ["images must be a list of file paths, a list of numpy arrays, or an iterable/generator"]),
        (lambda i: i.batch2d_iter(None, 8, 6), ValueError, ["images must be a list of file paths"]),
    ],
    ids=["n_points", "n_points-iter", "str", "mixed", "float32", "batch2d-str", "batch2d-arrays",
         "negative-workers", "std-positional", "not-iterable", "none"],
)
def test_argument_errors(call, exc, fragments):
    with pytest.raises(exc) as info:
        call(make())
    assert all(f in str(info.value) for f in fragments)


def misaligned():
    buf = np.zeros(SHAPE[0] * SHAPE[1] * 8 + 1, dtype=np.uint8)
    a = np.frombuffer(buf.data, dtype=np.float64, count=SHAPE[0] * SHAPE[1], offset=1).reshape(SHAPE)
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("method", ["batch1d", "batch1d_iter", "batch2d_iter"])
@pytest.mark.parametrize(
    "bad, message",
    [
        (np.asfortranarray(frame(1)), "Array must be C-contiguous (row-major) and float64"),
        (misaligned(), "Array 1 must be contiguous: The given array is not contiguous or is misaligned."),
    ],
    ids=["fortran", "misaligned"],
)
def test_array_lists_are_checked_before_anything_runs(method, bad, message):
    integ = make()
    args = (N,) if method != "batch2d_iter" else (8, 6)
    with pytest.raises(ValueError) as info:
        getattr(integ, method)([frame(0), bad], *args)
    assert str(info.value) == message
    integ.set_unit("2th_deg")  # nothing was started


def test_batch_result_members(tmp_path):
    integ = make()
    ok, = integ.batch1d([frame(0)], N)
    missing = str(tmp_path / "a.tif")
    bad, = integ.batch1d([missing], N)
    assert repr(ok) == "BatchResult(array[0], ok)"
    assert repr(bad) == f"BatchResult({missing}, error=No such file or directory (os error 2))"
    assert (ok.is_ok(), ok.is_err(), ok.error) == (True, False, None)
    assert (bad.is_ok(), bad.is_err(), bad.result) == (False, True, None)
    assert ok.result is not ok.result and ok.result.intensity == ok.result.intensity
    with pytest.raises(TypeError):
        velquist.BatchResult()
    with pytest.raises(TypeError):
        velquist.BatchIterator()


def test_zero_bins_of_a_2d_batch_are_the_engines_per_item_failure(paths):
    results = make().batch2d(paths[:2], 0, 360)
    assert [r.error for r in results] == ["n_radial must be positive"] * 2


@pytest.mark.parametrize(
    "run",
    [lambda integ, p: integ.batch1d(p, N, num_threads=5000),
     lambda integ, p: list(integ.batch1d_iter(p, N, num_threads=5000)),
     lambda integ, p: list(integ.batch1d_iter(iter(p), N, num_workers=1, num_threads=5000))],
    ids=["list", "stream", "generator"],
)
def test_a_worker_that_cannot_build_its_pool_fails_its_items(capfd, paths, run):
    results = run(make(), paths)
    assert names(results) == paths
    assert all(r.error == "failed to build thread pool" for r in results)
    assert "Worker thread panicked" in capfd.readouterr().err
