"""File names and text arguments: every path argument takes str, bytes and
os.PathLike, so that any file os.listdir shows can be opened (names that
are not UTF-8 included); text that cannot be encoded is refused with a
ValueError naming the argument; text files are read only up to a size far
beyond any real one."""
import os

import pytest

import velquist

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
