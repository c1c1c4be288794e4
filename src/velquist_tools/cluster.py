"""The integration of a source over a Dask cluster (``dask.distributed``).

The client expands the source into frame references (paths, dataset paths
and indices; arrays travel as they are) and cuts them into chunks of
consecutive frames, one task per chunk. Each worker process reads its frames
itself and integrates them with one integrator it builds once, from the PONI
parameters and the settings: integrators cannot be pickled and the layer never
shares one between threads, so a worker process keeps one thread that owns the
integrator and runs every chunk given to that process.

Results come back in input order, identical bit for bit to a local run (the
worker runs the same code on the same frames). A frame that fails is an error
record; a task that fails as a whole (its worker died more often than Dask
retries) turns into an error record for each of its frames, never a lost
chunk; a retried task replaces its earlier attempt, so no frame appears twice.
"""
from __future__ import annotations

import hashlib
import threading
import warnings
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from itertools import islice
from typing import Iterable, Iterator, List, Optional

from ._extras import require
from .frames import FrameRef, iter_refs
from .integrate import FrameIntegrator, FrameResult, Settings
from .poni import PONI_KEYS, RowOrderWarning, load_poni, resolve_row_order

# Per worker process: the thread that owns the integrators, and the integrators it built,
# most recently used last. Each holds lookup tables of up to hundreds of MB, so a worker
# that serves run after run keeps only the last few.
MAX_INTEGRATORS = 4
_owner_lock = threading.Lock()
_owner: Optional[ThreadPoolExecutor] = None
_integrators: "OrderedDict[str, FrameIntegrator]" = OrderedDict()


def settings_key(poni: dict, settings: Settings, threads, mask) -> str:
    """The key of a worker's integrator: every setting exactly, never a hash() of it.

    Python's hash() is equal for different values (hash(-1.0) == hash(-2.0)), which would
    give a run another run's integrator. repr() gives every float exactly (and tells -0.0
    from 0.0); the mask enters as a digest of its shape and values.
    """
    h = hashlib.sha256()
    h.update(repr([(k, float(poni[k])) for k in PONI_KEYS]).encode())
    h.update(repr(sorted(settings.as_dict().items())).encode())
    h.update(repr(threads).encode())
    if mask is not None:
        h.update(repr((mask.shape, mask.dtype.str)).encode())
        h.update(mask.tobytes())
    return h.hexdigest()


def _owner_thread() -> ThreadPoolExecutor:
    global _owner
    with _owner_lock:
        if _owner is None:
            _owner = ThreadPoolExecutor(max_workers=1, thread_name_prefix="velquist-integrator")
        return _owner


def _integrate_chunk_here(key, poni: dict, settings: Settings, mask, threads,
                          refs: List[FrameRef]) -> List[FrameResult]:
    fi = _integrators.get(key)
    if fi is None:
        fi = FrameIntegrator(poni, settings, mask=mask, threads=threads)
        _integrators[key] = fi
        while len(_integrators) > MAX_INTEGRATORS:
            _integrators.popitem(last=False)
    else:
        _integrators.move_to_end(key)
    return list(fi.series(refs))


def integrate_chunk(key, poni: dict, settings: Settings, mask, threads,
                    refs: List[FrameRef]) -> List[FrameResult]:
    """The task run on a worker: one chunk of frames, on the process's integrator thread."""
    future = _owner_thread().submit(_integrate_chunk_here, key, poni, settings, mask, threads, refs)
    return future.result()


def _chunks(refs: Iterable[FrameRef], size: int) -> Iterator[List[FrameRef]]:
    it = iter(refs)
    while True:
        chunk = list(islice(it, size))
        if not chunk:
            return
        yield chunk


def integrate_on_cluster(source, poni, settings: Optional[Settings] = None, *, client=None,
                         scheduler: Optional[str] = None, n_workers: Optional[int] = None,
                         chunk_size: int = 16, mask=None, threads: Optional[int] = None,
                         retries: int = 3, frames: Optional[slice] = None,
                         timeout: float = 60.0, **kwargs) -> Iterator[FrameResult]:
    """Integrate every frame of a source on a Dask cluster; yields results in input order.

    Give a ``client``, a ``scheduler`` address, or ``n_workers`` for a local
    cluster of that many worker processes (made here and closed at the end).
    Frames must be readable by the workers under the same paths. A scheduler
    that does not answer within ``timeout`` seconds (to connect, or to report
    its workers) raises OSError.

    >>> for fr in integrate_on_cluster("scan/", "detector.poni", n_workers=2):   # doctest: +SKIP
    ...     print(fr.label, fr.ok)
    """
    distributed = require("dask.distributed")
    Client, LocalCluster = distributed.Client, distributed.LocalCluster
    as_completed = distributed.as_completed

    if settings is None:
        settings = Settings(**kwargs)
    # The workers get a dictionary, which records no row order: settle it here.
    order, note = resolve_row_order(poni, settings.row_order)
    if note:
        warnings.warn(note, RowOrderWarning, stacklevel=2)
    settings = replace(settings, row_order=order)
    poni = load_poni(poni)
    # The mask is read once here, as stored, and handed over as an array.
    from .frames import load_mask
    mask_array = None if mask is None else load_mask(mask, row_order="as-stored")
    own = []
    if client is None:
        if scheduler:
            client = _connect(Client, scheduler, timeout)
        else:
            cluster = LocalCluster(n_workers=n_workers or 2, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
            own.append(cluster)
            client = Client(cluster)
        own.insert(0, client)
    try:
        key = settings_key(poni, settings, threads, mask_array)
        workers = _answer(lambda: client.scheduler_info()["workers"], scheduler, timeout)
        mask_future = None
        if mask_array is not None:
            mask_future = _answer(lambda: client.scatter(mask_array, broadcast=True), scheduler,
                                  timeout)
        yield from _ordered(client, as_completed, _chunks(iter_refs(source, frames), chunk_size),
                            key, poni, settings, mask_future, threads, retries,
                            window=4 * max(1, len(workers)))
    finally:
        for obj in own:
            obj.close()


def _connect(Client, scheduler: str, timeout: float):
    # Client's own timeout does not cover a scheduler that accepts the connection and then
    # says nothing: the command would wait in silence for as long as the process lives.
    try:
        return _answer(lambda: Client(scheduler, timeout=timeout), scheduler, timeout)
    except TimeoutError:
        raise
    except OSError as e:
        raise OSError(f"cannot reach the Dask scheduler {scheduler}: {e}") from None


def _answer(call, scheduler, timeout):
    """``call()`` (a request to the scheduler), given up with TimeoutError (an OSError)
    after ``timeout`` seconds; the request itself is left to end in the background."""
    box = []
    t = threading.Thread(target=lambda: box.append(_outcome(call)), daemon=True)
    t.start()
    t.join(timeout)
    if not box:
        where = f" {scheduler}" if scheduler else ""
        raise TimeoutError(f"the Dask scheduler{where} did not answer within {timeout:g} s")
    ok, value = box[0]
    if not ok:
        raise value
    return value


def _outcome(call):
    try:
        return True, call()
    except BaseException as e:  # noqa: BLE001  (handed to the waiting thread)
        return False, e


def _ordered(client, as_completed, chunks, key, poni, settings, mask, threads, retries, window):
    """Keeps ``window`` tasks in flight and yields their frames in input order."""
    done = {}  # chunk index → list of FrameResult
    refs_of = {}  # chunk index → its references (for error records of a lost task)
    futures = {}
    ac = as_completed()
    next_out = 0
    submitted = 0
    chunks = iter(chunks)
    exhausted = False

    def submit():
        nonlocal submitted, exhausted
        chunk = next(chunks, None)
        if chunk is None:
            exhausted = True
            return
        f = client.submit(_task, key, poni, settings, mask, threads, chunk, retries=retries,
                          pure=False)
        futures[f] = submitted
        refs_of[submitted] = chunk
        ac.add(f)
        submitted += 1

    while not exhausted and len(futures) < window:
        submit()
    while futures:
        f = next(ac)
        index = futures.pop(f)
        try:
            done[index] = f.result()
        except Exception as e:  # noqa: BLE001  (a task that failed for good: its frames fail)
            text = f"{type(e).__name__}: {e}"
            done[index] = [FrameResult(r.label, error=f"task failed: {text}") for r in refs_of[index]]
        f.release()
        while next_out in done:
            refs_of.pop(next_out, None)
            yield from done.pop(next_out)
            next_out += 1
        while not exhausted and len(futures) < window:
            submit()


def _task(key, poni, settings, mask, threads, chunk):
    # The mask array is as stored; the worker's FrameIntegrator puts it in the frames' order.
    return integrate_chunk(key, poni, settings, mask, threads, chunk)
