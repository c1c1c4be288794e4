"""Fixtures of the workflow-layer tests."""
import pytest

from toolsdata import ring_image


@pytest.fixture
def poni_file(write_poni):
    return write_poni()


@pytest.fixture
def frames():
    """Four distinct integer frames (top row first, as detector files store them)."""
    return [ring_image(seed=s) for s in range(4)]
