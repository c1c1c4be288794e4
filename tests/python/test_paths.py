"""File names and text arguments: every path argument takes str, bytes and
os.PathLike, so that any file os.listdir shows can be opened (names that
are not UTF-8 included); text that cannot be encoded is refused with a
ValueError naming the argument; text files are read only up to a size far
beyond any real one."""
import os
import pathlib

import numpy as np
import pytest
import tifffile

import velquist
from moduledata import SMALL_DETECTOR, poni_text

SHAPE = (12, 10)
CALIBRANT_TEXT = "# d-spacings\n3.0\n2.0\n1.5\n"


def undecodable(folder, stem, suffix):
    """A path whose file name holds the byte 0xff (not UTF-8), as str with
    the surrogate escape os.listdir gives it."""
    return os.path.join(str(folder), os.fsdecode(stem.encode() + b"\xff" + suffix.encode()))


# How a path is given: the three kinds every path argument takes.
PATH_KINDS = {
    "str_surrogate_escape": lambda p: p,
    "bytes": os.fsencode,
    "pathlib": pathlib.Path,
}


@pytest.fixture
def files(tmp_path):
    """A PONI file, a frame, a mask and a calibrant file, all named with a byte
    that is not UTF-8; each is listed by os.listdir like any other file."""
    frame = np.arange(SHAPE[0] * SHAPE[1], dtype=np.uint16).reshape(SHAPE)
    made = {
        "poni": undecodable(tmp_path, "geometry", ".poni"),
        "frame": undecodable(tmp_path, "frame", ".tif"),
        "mask": undecodable(tmp_path, "mask", ".tif"),
        "calibrant": undecodable(tmp_path, "Si", ".D"),
    }
    with open(os.fsencode(made["poni"]), "w") as f:
        f.write(poni_text(SMALL_DETECTOR))
    tifffile.imwrite(tmp_path / "plain_frame.tif", frame)
    os.rename(tmp_path / "plain_frame.tif", os.fsencode(made["frame"]))
    tifffile.imwrite(tmp_path / "plain_mask.tif", np.zeros(SHAPE, dtype=np.uint8))
    os.rename(tmp_path / "plain_mask.tif", os.fsencode(made["mask"]))
    with open(os.fsencode(made["calibrant"]), "w") as f:
        f.write(CALIBRANT_TEXT)
    assert sorted(os.path.join(str(tmp_path), n) for n in os.listdir(str(tmp_path))) == sorted(made.values())
    made["image"] = np.flipud(frame).astype(np.float64)  # the frame as the loader stores it
    return made


def integrator(kind, files):
    return velquist.Integrator(PATH_KINDS[kind](files["poni"]))


@pytest.mark.parametrize("kind", list(PATH_KINDS))
def test_every_path_argument_opens_any_listed_file(files, kind):
    as_kind = PATH_KINDS[kind]
    integ = integrator(kind, files)
    expected = velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR)).integrate1d(files["image"], 8).intensity

    assert integ.integrate1d(as_kind(files["frame"]), 8).intensity == expected
    assert integ.integrate2d(as_kind(files["frame"]), 8, 3).n_azimuthal == 3
    assert integ.set_mask(as_kind(files["mask"])) is None

    calibrant = velquist.Calibrant.from_file(as_kind(files["calibrant"]))
    assert calibrant.d_spacings == [3.0, 2.0, 1.5]

    for results in (
        integ.batch1d([as_kind(files["frame"])], 8),
        integ.batch2d([as_kind(files["frame"])], 8, 3),
        list(integ.batch1d_iter([as_kind(files["frame"])], 8)),
        list(integ.batch2d_iter(iter([as_kind(files["frame"])]), 8, 3)),
    ):
        assert [r.error for r in results] == [None]
        # The name comes back as os.fsdecode gives it, whatever kind it went in as.
        assert results[0].filename == files["frame"]

    ranged = velquist.Integrator(as_kind(files["poni"]), radial_range=(0.0, 0.1))
    multi = velquist.MultiIntegrator([ranged])
    assert len(multi.integrate1d([as_kind(files["frame"])], 8).intensity) == 8


def test_a_str_path_is_read_as_utf8_as_before(tmp_path):
    path = tmp_path / "géométrie ü.poni"
    path.write_bytes(poni_text(SMALL_DETECTOR).encode())
    velquist.Integrator(str(path))
    d_file = tmp_path / "Ω.D"
    d_file.write_bytes(CALIBRANT_TEXT.encode())
    assert velquist.Calibrant.from_file(str(d_file)).name == "Ω"


LONE_SURROGATE = "\ud800"  # no file system encoding takes it


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: velquist.Integrator(LONE_SURROGATE), "poni_path"),
        (lambda: velquist.Integrator(b"geometry\0.poni"), "poni_path"),
        (lambda: velquist.Integrator("geometry.poni\0.txt"), "poni_path"),
        (lambda: velquist.Calibrant.from_file(LONE_SURROGATE), "path"),
        (lambda: velquist.Calibrant.from_file(pathlib.Path("a\0b")), "path"),
        (lambda: make().integrate1d(LONE_SURROGATE, 5), "image"),
        (lambda: make().integrate2d(b"\0", 5, 3), "image"),
        (lambda: make().set_mask(LONE_SURROGATE), "mask"),
        (lambda: make().batch1d(["ok.tif", LONE_SURROGATE], 5), "images"),
        (lambda: make().batch2d([pathlib.Path("ok.tif"), b"a\0"], 5, 3), "tiff_paths"),
        (lambda: velquist.Integrator.from_poni_dict({}, method=LONE_SURROGATE), "method"),
        (lambda: velquist.Integrator.from_poni_dict({}, unit=LONE_SURROGATE), "unit"),
        (lambda: make().set_method("\udcff"), "method"),
        (lambda: make().set_unit("\udcff"), "unit"),
        (lambda: velquist.Calibrant.from_d_spacings(LONE_SURROGATE, [1.0]), "name"),
        (lambda: velquist.refine({}, velquist.CalibrationPoints(), cal(), fix=["\udcff"]), "fix"),
        (lambda: velquist.refine({}, velquist.CalibrationPoints(), cal(), loss="\udcff"), "loss"),
        (lambda: velquist.refine({}, velquist.CalibrationPoints(), cal(), loss={"type": "\udcff"}), "loss"),
        (lambda: velquist.auto_calibrate([(1.0, 2.0)], cal(), 1e-10, 1e-4, 1e-4, method="\udcff"), "method"),
    ],
    ids=["poni_surrogate", "poni_nul_bytes", "poni_nul_str", "calibrant_surrogate", "calibrant_nul_pathlib",
         "image_surrogate", "image2d_nul", "mask_surrogate", "batch_list_surrogate", "batch2d_nul",
         "method", "unit", "set_method", "set_unit", "calibrant_name", "fix", "loss", "loss_dict_type",
         "auto_calibrate_method"],
)
def test_text_that_cannot_be_encoded_is_a_value_error_naming_the_argument(call, argument):
    # It used to surface as RuntimeError "pybind11::error_already_set: MISMATCH ...",
    # or, for a NUL byte, to open the file named by the text before it.
    with pytest.raises(ValueError) as info:
        call()
    assert f"argument '{argument}'" in str(info.value)


def test_a_generator_item_that_cannot_be_encoded_is_a_failed_item(tmp_path):
    results = list(make().batch1d_iter(iter([LONE_SURROGATE]), 5))
    assert len(results) == 1 and results[0].error.startswith("Iterator item 0 is not a usable path: ")


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: velquist.Integrator(3), "poni_path"),
        (lambda: velquist.Calibrant.from_file(None), "path"),
        (lambda: velquist.Integrator(BadFsPath()), "poni_path"),
        (lambda: make().integrate1d(BadFsPath(), 5), "image"),
    ],
    ids=["int", "none", "fspath_int", "image_fspath_int"],
)
def test_other_kinds_stay_type_errors_naming_the_argument(call, argument):
    with pytest.raises(TypeError) as info:
        call()
    assert f"argument '{argument}'" in str(info.value)


class BadFsPath:
    def __fspath__(self):
        return 3


def make():
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR))


def cal():
    return velquist.Calibrant.from_d_spacings("c", [3.0, 2.0])


# ---- size caps on the text files ----

OVER_CAP = (b"#" * 1023 + b"\n") * (5 * 1024)  # 5 MiB of comment lines: valid, but no real file is this big


@pytest.mark.parametrize("source", ["big_file", "dev_zero"])
@pytest.mark.parametrize(
    "load, exc, message",
    [
        (velquist.Integrator, ValueError, "Failed to load PONI: file is too large (over 4 MiB)"),
        (velquist.Calibrant.from_file, OSError, "I/O error: file is too large (over 4 MiB)"),
    ],
    ids=["poni", "calibrant"],
)
def test_text_files_are_read_only_up_to_a_cap(tmp_path, source, load, exc, message):
    if source == "dev_zero":
        if not os.path.exists("/dev/zero"):
            pytest.skip("no /dev/zero")
        path = "/dev/zero"  # used to be read until memory ran out
    else:
        path = tmp_path / "huge"
        path.write_bytes(OVER_CAP + b"3.0\n")
        path = str(path)
    with pytest.raises(exc) as info:
        load(path)
    assert str(info.value) == message
