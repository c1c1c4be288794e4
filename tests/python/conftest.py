"""Shared fixtures for the Python tests."""
import os
import time

import pytest

from moduledata import SMALL_DETECTOR, poni_text  # noqa: F401  (the fixtures below use them)


@pytest.fixture
def write_poni(tmp_path):
    """Write a PONI file (text or parameter dict) and return its path as str."""
    counter = iter(range(10**6))

    def write(content=SMALL_DETECTOR):
        path = tmp_path / f"geometry{next(counter)}.poni"
        if isinstance(content, dict):
            content = poni_text(content)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture
def small_detector():
    return dict(SMALL_DETECTOR)


@pytest.fixture
def fifo(tmp_path):
    """A path whose reader blocks in open() until `release` opens the writing end
    (the reader then sees an empty file)."""
    path = str(tmp_path / "blocked.tif")
    os.mkfifo(path)

    def release():
        deadline = time.monotonic() + 60.0
        while True:
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                return
            except OSError:  # no reader yet
                assert time.monotonic() < deadline, "nobody opened the fifo"
                time.sleep(0.01)

    return path, release
