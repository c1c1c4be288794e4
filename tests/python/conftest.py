"""Shared fixtures for the Python tests."""
import os
import time

import pytest

# A small, slightly tilted detector used wherever the exact geometry does not matter.
SMALL_DETECTOR = {
    "pixel1": 1e-4,
    "pixel2": 1e-4,
    "distance": 0.1,
    "poni1": 0.002,
    "poni2": 0.003,
    "rot1": 0.01,
    "rot2": -0.02,
    "rot3": 0.0,
    "wavelength": 1e-10,
}


def poni_text(params):
    """PONI file text for a parameter dict."""
    keys = {
        "distance": "Distance",
        "poni1": "Poni1",
        "poni2": "Poni2",
        "rot1": "Rot1",
        "rot2": "Rot2",
        "rot3": "Rot3",
        "pixel1": "PixelSize1",
        "pixel2": "PixelSize2",
        "wavelength": "Wavelength",
    }
    lines = ["# Nota: written by the velquist tests"]
    lines += [f"{keys[k]}: {v!r}" for k, v in params.items()]
    return "\n".join(lines) + "\n"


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
