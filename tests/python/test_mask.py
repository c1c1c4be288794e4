"""Integrator.set_mask and clear_mask: accepted inputs and refusals."""

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR


def make():
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR))


class PathText(str):
    pass


@pytest.fixture
def mask_file(tmp_path):
    path = tmp_path / "mask.tif"
    tifffile.imwrite(path, np.eye(4, 6, dtype=np.uint8))
    return str(path)


@pytest.mark.parametrize(
    "make_mask",
    [
        lambda path: path,
        lambda path: PathText(path),
        lambda path: np.eye(4, 6, dtype=np.uint8) * 255,
        lambda path: np.eye(4, 6, dtype=bool),
        lambda path: np.zeros((0, 5), dtype=np.uint8),
        lambda path: np.asfortranarray(np.ones((1, 6), dtype=bool)),
        lambda path: None,
    ],
    ids=["path", "str-subclass", "uint8", "bool", "no-pixels", "one-row-fortran", "none"],
)
def test_accepted_masks(mask_file, make_mask):
    integ = make()
    assert integ.set_mask(make_mask(mask_file)) is None
    integ.clear_mask()
    integ.set_mask(None)


@pytest.mark.parametrize(
    "mask",
    [
        np.zeros((4, 6)),
        np.zeros((4, 6), dtype=np.int8),
        np.zeros((2, 4, 6), dtype=np.uint8),
        [[0, 1], [1, 0]],
        bytearray(b"mask.tif"),
        1,
    ],
    ids=["float64", "int8", "3d", "list", "bytearray", "int"],
)
def test_wrong_kinds_are_type_errors_naming_mask(mask):
    with pytest.raises(TypeError, match="mask"):
        make().set_mask(mask)


@pytest.mark.parametrize(
    "mask, message",
    [
        (np.zeros((6, 4), dtype=np.uint8).T, "Array must be C-contiguous (row-major) and uint8"),
        (np.zeros((4, 12), dtype=np.uint8)[:, ::2], "Array must be C-contiguous (row-major) and uint8"),
        (np.zeros((4, 6), dtype=bool)[::-1], "Array must be C-contiguous (row-major) and bool"),
    ],
    ids=["transposed-uint8", "column-step-uint8", "reversed-bool"],
)
def test_arrays_must_be_row_major(mask, message):
    with pytest.raises(ValueError) as info:
        make().set_mask(mask)
    assert str(info.value) == message


def write_rgb(path):
    tifffile.imwrite(path, np.zeros((4, 6, 3), dtype=np.uint8), photometric="rgb")


def write_text(path):
    path.write_text("not a TIFF")


def write_half_float(path):
    tifffile.imwrite(path, np.zeros((4, 6), dtype=np.float16))


@pytest.mark.parametrize(
    "write, description",
    [
        (None, "No such file or directory (os error 2)"),
        (write_text, "Not a TIFF or MDI file, bad magic number"),
        (write_rgb, "image has 3 samples per pixel; only single-sample images are supported"),
        (write_half_float, "unsupported sample type: 16-bit floating point"),
    ],
    ids=["missing", "not-tiff", "rgb", "half-float"],
)
def test_unreadable_files(tmp_path, mask_file, write, description):
    path = tmp_path / "bad.tif"
    if write:
        write(path)
    integ = make()
    integ.set_mask(mask_file)
    with pytest.raises(ValueError) as info:
        integ.set_mask(str(path))
    assert str(info.value).startswith("Failed to load mask TIFF: " + description)
    # The object stays usable after the refusal.
    integ.set_mask(mask_file)
