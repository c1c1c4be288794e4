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

import threading
from concurrent.futures import ThreadPoolExecutor
from itertools import islice
from typing import Iterable, Iterator, List, Optional

from .frames import FrameRef, iter_refs
from .integrate import FrameIntegrator, FrameResult, Settings
from .poni import load_poni

# Per worker process: the thread that owns the integrators, and the integrators it built.
_owner_lock = threading.Lock()
_owner: Optional[ThreadPoolExecutor] = None
_integrators: dict = {}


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
                         **kwargs) -> Iterator[FrameResult]:
    """Integrate every frame of a source on a Dask cluster; yields results in input order.

    Give a ``client``, a ``scheduler`` address, or ``n_workers`` for a local
    cluster of that many worker processes (made here and closed at the end).
    Frames must be readable by the workers under the same paths.

    >>> for fr in integrate_on_cluster("scan/", "detector.poni", n_workers=2):   # doctest: +SKIP
    ...     print(fr.label, fr.ok)
    """
    from dask.distributed import Client, LocalCluster, as_completed

    if settings is None:
        settings = Settings(**kwargs)
    poni = load_poni(poni)
    # The mask is read once here, as stored, and handed over as an array.
    from .frames import load_mask
    mask_array = None if mask is None else load_mask(mask, row_order="as-stored")
    own = []
    if client is None:
        if scheduler:
            client = Client(scheduler)
        else:
            cluster = LocalCluster(n_workers=n_workers or 2, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
            own.append(cluster)
            client = Client(cluster)
        own.insert(0, client)
    try:
        key = hash((tuple(sorted(poni.items())), settings, threads,
                    None if mask_array is None else mask_array.tobytes()))
        mask_future = client.scatter(mask_array, broadcast=True) if mask_array is not None else None
        yield from _ordered(client, as_completed, _chunks(iter_refs(source, frames), chunk_size),
                            key, poni, settings, mask_future, threads, retries,
                            window=4 * max(1, len(client.scheduler_info()["workers"])))
    finally:
        for obj in own:
            obj.close()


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
