"""Guards around a reader call that runs Python code on an untrusted file.

:func:`time_limit` ends a read that takes too long by raising
:class:`ReadTimeout` in the reading thread, wherever it is, and
:func:`reader_errors` collects the error records a reader logs instead of
raising (fabio logs a failed checksum or a short data block and returns the
frame anyway). Code inside a C call that never returns to the interpreter
cannot be ended this way: the HDF5 library is probed in a helper process
instead (:mod:`velquist_tools.hdf5probe`).
"""
from __future__ import annotations

import ctypes
import logging
import threading
import time
from contextlib import contextmanager
from typing import Iterator, List


class ReadTimeout(BaseException):
    """Raised in a reading thread whose time is up.

    A BaseException, so that a reader's ``except Exception`` cannot swallow it.
    """


_lock = threading.Lock()
_deadlines: dict = {}  # thread id → [deadline, fired]
_wake = threading.Condition(_lock)
_watchdog = None


def _set_async_exc(thread_id: int, exc) -> None:
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id),
                                               ctypes.py_object(exc) if exc else None)


def _watch() -> None:
    with _lock:
        while True:
            now = time.monotonic()
            soonest = None
            for tid, entry in _deadlines.items():
                if now >= entry[0]:
                    # Raised again every half second: a reader may catch it in a bare except.
                    _set_async_exc(tid, ReadTimeout)
                    entry[0], entry[1] = now + 0.5, True
                soonest = entry[0] if soonest is None else min(soonest, entry[0])
            _wake.wait(None if soonest is None else max(soonest - now, 0.01))


@contextmanager
def time_limit(seconds: float) -> Iterator[None]:
    """Raise :class:`ReadTimeout` in this thread if the block runs longer than ``seconds``.

    Catch ReadTimeout outside the ``with`` block: it may arrive as the block ends.
    """
    global _watchdog
    tid = threading.get_ident()
    with _lock:
        if _watchdog is None:
            _watchdog = threading.Thread(target=_watch, name="velquist-read-watchdog",
                                         daemon=True)
            _watchdog.start()
        _deadlines[tid] = [time.monotonic() + seconds, False]
        _wake.notify()
    try:
        yield
    finally:
        timed_out = False
        while True:
            try:
                with _lock:
                    entry = _deadlines.pop(tid, None)
                    if entry is not None and entry[1]:
                        _set_async_exc(tid, None)  # withdraw an exception not delivered yet
                break
            except ReadTimeout:  # delivered before the deadline was withdrawn
                timed_out = True
        if timed_out:
            raise ReadTimeout()


class _Collector(logging.Handler):
    def __init__(self, thread_id: int):
        super().__init__(logging.ERROR)
        self.thread_id = thread_id
        self.messages: List[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.thread == self.thread_id:
            try:
                self.messages.append(record.getMessage())
            except Exception:  # noqa: BLE001  (a malformed record still means an error)
                self.messages.append(str(record.msg))


@contextmanager
def reader_errors(logger_name: str) -> Iterator[List[str]]:
    """Collect the ERROR records that ``logger_name`` logs from this thread inside the block."""
    logger = logging.getLogger(logger_name)
    handler = _Collector(threading.get_ident())
    logger.addHandler(handler)
    try:
        yield handler.messages
    finally:
        logger.removeHandler(handler)
