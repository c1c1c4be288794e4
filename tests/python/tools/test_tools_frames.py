"""Reading frames: every source kind against files written by independent writers."""
import base64
import hashlib
import os
import re

import fabio
import h5py
import hdf5plugin
import numpy as np
import pytest
import tifffile

from velquist_tools.frames import (NATIVE_DTYPES, Frame, FrameError, SourceError, count_frames, iter_frames,
                                   iter_refs, load_mask, natural_key, read_frame)

from toolsdata import ring_image


def _tiff(path, stack):
    tifffile.imwrite(path, stack[0].astype(np.uint16))
    return [path]


def _tiff_float(path, stack):
    tifffile.imwrite(path, stack[0].astype(np.float32))
    return [path]


def _cbf(path, stack):
    fabio.cbfimage.CbfImage(data=stack[0].astype(np.int32)).write(path)
    return [path]


def _edf(path, stack):
    fabio.edfimage.EdfImage(data=stack[0].astype(np.float32)).write(path)
    return [path]


def _nexus_default(path, stack):
    """A NeXus file found through the default attribute chain, bitshuffle-LZ4 compressed."""
    with h5py.File(path, "w") as f:
        f.attrs["default"] = "entry"
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "images"
        data.create_dataset("images", data=stack, chunks=(1,) + stack.shape[1:],
                            **hdf5plugin.Bitshuffle(cname="lz4"))
        f["entry/other"] = np.zeros((5, 5, 5))  # a decoy that is not the signal
    return [path]


def _nexus_detector(path, stack):
    with h5py.File(path, "w") as f:
        det = f.create_group("entry/instrument/detector")
        det.attrs["NX_class"] = "NXdetector"
        det.create_dataset("data", data=stack, compression="gzip")
        f["entry/instrument/detector/flatfield"] = np.ones((3, 3, 3))
    return [path]


def _eiger_master(path, stack):
    """Numbered datasets of one NXdata group (an Eiger master file): one series, in order."""
    with h5py.File(path, "w") as f:
        data = f.create_group("entry/data")
        data.attrs["NX_class"] = "NXdata"
        data["data_000002"] = stack[2:]
        data["data_000001"] = stack[:2]
    return [path]


def _h5_explicit(path, stack):
    with h5py.File(path, "w") as f:
        f["scan/a"] = stack
        f["scan/b"] = stack[::-1]  # two candidates: the path must be named
    return [path + "::/scan/a"]


def _cbf_folder(path, stack):
    folder = path + "_dir"
    os.makedirs(folder)
    for i, frame in enumerate(stack):  # frame_2 must come before frame_10
        fabio.cbfimage.CbfImage(data=frame.astype(np.int32)).write(
            os.path.join(folder, f"frame_{[2, 10, 11, 100][i]}.cbf"))
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a frame")
    return [folder]


def _edf_glob(path, stack):
    folder = path + "_dir"
    os.makedirs(folder)
    for i, frame in enumerate(stack):
        fabio.edfimage.EdfImage(data=frame.astype(np.float32)).write(
            os.path.join(folder, f"s{i + 1}.edf"))
    return [os.path.join(folder, "s*.edf")]


def _list_of_kinds(path, stack):
    tifffile.imwrite(path + ".tif", stack[0].astype(np.int32))
    fabio.cbfimage.CbfImage(data=stack[1].astype(np.int32)).write(path + ".cbf")
    with h5py.File(path + ".h5", "w") as f:
        f["d"] = stack[2:]
    return [[path + ".tif", path + ".cbf", path + ".h5"]]


def _int_arrays(path, stack):
    return [[stack[0].astype(np.int32), stack[1].astype(np.uint16),
             stack[2:].astype(np.float32)]]


# (writer, how many of the 4 frames the source holds)
SOURCES = [
    pytest.param(_tiff, 1, id="tifffile-uint16"),
    pytest.param(_tiff_float, 1, id="tifffile-float32"),
    pytest.param(_cbf, 1, id="fabio-cbf"),
    pytest.param(_edf, 1, id="fabio-edf"),
    pytest.param(_nexus_default, 4, id="h5py-nexus-default-bitshuffle"),
    pytest.param(_nexus_detector, 4, id="h5py-nxdetector"),
    pytest.param(_eiger_master, 4, id="h5py-numbered-datasets"),
    pytest.param(_h5_explicit, 4, id="h5py-named-dataset"),
    pytest.param(_cbf_folder, 4, id="folder-natural-order"),
    pytest.param(_edf_glob, 4, id="glob"),
    pytest.param(_list_of_kinds, 4, id="list-tif-cbf-h5"),
    pytest.param(_int_arrays, 4, id="arrays-int32-uint16-float32-stack"),
]


@pytest.mark.parametrize("row_order", ["flipped", "as-stored"])
@pytest.mark.parametrize("write,count", SOURCES)
def test_every_reader_gives_engine_typed_frames_in_the_chosen_row_order(tmp_path, frames, write, count,
                                                                       row_order):
    stack = np.stack(frames)
    source = write(str(tmp_path / "src"), stack)[0]
    got = list(iter_frames(source, row_order=row_order))
    assert [type(g) for g in got] == [Frame] * count
    for frame, expected in zip(got, stack):
        assert frame.data.dtype in NATIVE_DTYPES and frame.data.dtype.isnative and frame.data.flags.c_contiguous
        want = expected[::-1] if row_order == "flipped" else expected
        np.testing.assert_array_equal(frame.data, want.astype(np.float64))
    assert len({g.label for g in got}) == count  # every frame has its own label


def test_labels_name_file_and_index(tmp_path, frames):
    source = _nexus_default(str(tmp_path / "s.h5"), np.stack(frames))[0]
    labels = [f.label for f in iter_frames(source)]
    assert labels == [f"{source}::/entry/data/images[{i}]" for i in range(4)]
    single = _cbf(str(tmp_path / "one.cbf"), frames)[0]
    assert [f.label for f in iter_frames(single)] == [single]


@pytest.mark.parametrize("spec,expected", [
    ("::/scan/a[1:3]", [1, 2]),
    ("::[2:]", [2, 3]),
    ("::/scan/a[:1]", [0]),
], ids=["named-range", "discovered-range", "open-start"])
def test_hdf5_frame_ranges(tmp_path, frames, spec, expected):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f["scan/a"] = np.stack(frames)
    got = [f.data for f in iter_frames(path + spec, row_order="as-stored")]
    assert len(got) == len(expected)
    for g, i in zip(got, expected):
        np.testing.assert_array_equal(g, frames[i])
    assert len(list(iter_refs(path, frames=slice(1, 3)))) == 2


def test_frame_range_selects_from_an_array_stack(frames):
    """A 3-D array is a stack like an HDF5 dataset: the same range picks the same frames."""
    stack = np.stack(frames)
    got = [f.data for f in iter_frames(stack, row_order="as-stored", frames=slice(2, None))]
    assert len(got) == len(frames) - 2
    for g, want in zip(got, frames[2:]):
        np.testing.assert_array_equal(g, want)
    assert count_frames([stack, stack], frames=slice(1, 3)) == 4


def test_stack_is_read_one_frame_at_a_time(tmp_path, frames, monkeypatch):
    """The reader asks the dataset for one frame per step, never the whole stack."""
    path = str(tmp_path / "big.h5")
    with h5py.File(path, "w") as f:
        f["d"] = np.stack(frames * 5)
    requested = []
    original = h5py.Dataset.__getitem__

    def spy(self, key):
        requested.append(key)
        return original(self, key)

    monkeypatch.setattr(h5py.Dataset, "__getitem__", spy)
    it = iter_frames(path)
    next(it)
    next(it)
    assert requested == [0, 1]


@pytest.mark.parametrize("source,message", [
    ("missing.cbf", "no such file"),
    ("nothing_*.cbf", "no file matches"),
    ("empty_dir", "no frame files"),
    ("table.h5", "no 2-D or 3-D"),
    ("two.h5", "several datasets"),
    ("two.h5::/nope", "no dataset /nope"),
], ids=["missing-file", "empty-glob", "empty-folder", "hdf5-without-frames", "hdf5-ambiguous",
        "hdf5-bad-path"])
def test_source_errors_are_clear(tmp_path, source, message):
    os.makedirs(tmp_path / "empty_dir")
    with h5py.File(tmp_path / "table.h5", "w") as f:
        f["x"] = np.arange(5)
    with h5py.File(tmp_path / "two.h5", "w") as f:
        f["a"] = np.zeros((3, 4))
        f["b"] = np.zeros((3, 4))
    with pytest.raises(SourceError, match=message):
        list(iter_frames(str(tmp_path / source)))


def test_hdf5_without_frames_among_a_folder_is_that_file_s_error(tmp_path, frames):
    folder = tmp_path / "scan"
    folder.mkdir()
    with h5py.File(folder / "a_table.h5", "w") as f:
        f["x"] = np.arange(5)
    _cbf(str(folder / "b.cbf"), frames)
    got = list(iter_frames(str(folder)))
    assert [type(g) for g in got] == [FrameError, Frame]
    assert got[0].error == f"{folder / 'a_table.h5'}: no 2-D or 3-D detector dataset found"


def test_unreadable_file_is_one_error_and_reading_goes_on(tmp_path, frames):
    good = _cbf(str(tmp_path / "a.cbf"), frames)[0]
    bad = str(tmp_path / "b.cbf")
    with open(bad, "wb") as f:
        f.write(b"###CBF: not really\n\x00\x01garbage")
    got = list(iter_frames([good, bad, good]))
    assert [type(g) for g in got] == [Frame, FrameError, Frame]
    assert got[1].label == bad and bad in got[1].error


def test_natural_order():
    names = ["f10.cbf", "f2.cbf", "F1.cbf", "f100.cbf"]
    assert sorted(names, key=natural_key) == ["F1.cbf", "f2.cbf", "f10.cbf", "f100.cbf"]


@pytest.mark.parametrize("dtype,kept", [
    ("uint16", "uint16"), ("int32", "int32"), ("uint32", "uint32"), ("float32", "float32"),
    ("float64", "float64"), (">u2", "uint16"), (">f4", "float32"),
    ("int16", "float64"), ("uint8", "float64"), ("int64", "float64"), ("float16", "float64"),
    ("bool", "float64"),
], ids=lambda v: str(v))
@pytest.mark.parametrize("row_order", ["flipped", "as-stored"])
def test_detector_types_pass_through_others_become_float64(dtype, kept, row_order):
    data = np.arange(12).reshape(3, 4).astype(dtype)
    frame = read_frame(data, row_order).data
    assert frame.dtype == np.dtype(kept) and frame.dtype.isnative and frame.flags.c_contiguous
    want = data[::-1] if row_order == "flipped" else data
    np.testing.assert_array_equal(frame, want.astype(np.float64))
    # An array already in the engine's form is used as it is, not copied.
    if row_order == "as-stored" and np.dtype(dtype) == np.dtype(kept):
        assert np.shares_memory(frame, data)


def test_arrays_of_unusual_dtypes_and_refusals():
    big = np.array([[2**40, -3]], dtype=np.int64)
    np.testing.assert_array_equal(read_frame(big).data, [[2.0**40, -3.0]])
    with pytest.raises(SourceError, match="real numbers"):
        list(iter_frames(np.zeros((2, 2), dtype=complex)))
    with pytest.raises(SourceError, match="2 dimensions"):
        list(iter_frames(np.zeros(5)))
    with pytest.raises(ValueError, match="row_order"):
        list(iter_frames(np.zeros((2, 2)), row_order="upside-down"))


def test_mask_file_follows_the_row_order(tmp_path):
    m = np.zeros((4, 3), dtype=np.uint8)
    m[0] = 1  # top row as stored
    m[2, 1] = 255
    path = str(tmp_path / "mask.tif")
    tifffile.imwrite(path, m)
    flipped = load_mask(path)
    assert flipped.dtype == bool and flipped[-1].all() and flipped[1, 1] and flipped.sum() == 4
    np.testing.assert_array_equal(load_mask(path, row_order="as-stored"), m != 0)
    with pytest.raises(ValueError, match="does not match"):
        load_mask(path, shape=(3, 4))


def _linked_blocks(folder, stack, block=2):
    """Eiger-style data files data_000001.h5, ... each holding /entry/data/data."""
    names = []
    for k in range(0, len(stack), block):
        name = f"data_{k // block + 1:06d}"
        with h5py.File(os.path.join(folder, name + ".h5"), "w") as f:
            f["entry/data/data"] = stack[k:k + block]
        names.append(name)
    return names


def _eiger_linked_master(path, stack, nxdata=True):
    folder = os.path.dirname(path)
    names = _linked_blocks(folder, stack)
    with h5py.File(path, "w") as f:
        data = f.create_group("entry/data")
        if nxdata:
            data.attrs["NX_class"] = "NXdata"
        for name in reversed(names):  # link order must not matter, only the numbers
            data[name] = h5py.ExternalLink(name + ".h5", "/entry/data/data")
        f["entry/data_dark"] = np.zeros_like(stack)  # a decoy the links must not land on
    return path


@pytest.mark.parametrize("suffix,expected", [
    ("", [0, 1, 2, 3]),
    ("::[1:3]", [1, 2]),
    ("::/entry/data/data_000002", [2, 3]),
    ("::/entry/data/data_000001[1:]", [1]),
], ids=["found", "range-across-blocks", "named-block", "named-block-range"])
def test_eiger_master_with_external_links_is_one_series(tmp_path, frames, suffix, expected,
                                                        monkeypatch):
    stack = np.stack(frames)
    master = _eiger_linked_master(str(tmp_path / "scan_master.h5"), stack)
    monkeypatch.chdir("/")  # links are found next to the master, not in the working folder
    got = list(iter_frames(master + suffix, row_order="as-stored"))
    assert [type(g) for g in got] == [Frame] * len(expected)
    for g, i in zip(got, expected):
        np.testing.assert_array_equal(g.data, stack[i])
    assert len({g.label for g in got}) == len(got)


def test_linked_signal_reads_the_linked_dataset_not_a_namesake(tmp_path, frames):
    """The linked dataset's path inside its own file (/data) also exists in the master."""
    stack = np.stack(frames)
    with h5py.File(tmp_path / "frames.h5", "w") as f:
        f["data"] = stack
    master = str(tmp_path / "master.h5")
    with h5py.File(master, "w") as f:
        f["data"] = np.zeros_like(stack)  # dark frames, the namesake
        f.attrs["default"] = "entry"
        entry = f.create_group("entry")
        entry.attrs["default"] = "plot"
        plot = entry.create_group("plot")
        plot.attrs["NX_class"] = "NXdata"
        plot.attrs["signal"] = "frames"
        plot["frames"] = h5py.ExternalLink("frames.h5", "/data")
    got = list(iter_frames(master, row_order="as-stored"))
    assert [g.label for g in got] == [f"{master}::/entry/plot/frames[{i}]" for i in range(4)]
    for g, want in zip(got, stack):
        np.testing.assert_array_equal(g.data, want)


def test_missing_linked_file_is_a_failed_frame(tmp_path, frames):
    master = _eiger_linked_master(str(tmp_path / "m.h5"), np.stack(frames))
    os.unlink(tmp_path / "data_000002.h5")
    named = master + "::/entry/data/data_000002"
    got = list(iter_frames([master, named, _cbf(str(tmp_path / "next.cbf"), frames)[0]]))
    assert [type(g) for g in got] == [FrameError, FrameError, Frame]
    assert got[0].error.startswith(master) and got[1].error.startswith(named)
    assert "data_000002.h5, which cannot be opened" in got[1].error


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64"])
@pytest.mark.parametrize("row_order", ["flipped", "as-stored"])
def test_cbf_frames_of_every_integer_type_read_as_fabio_decodes_them(tmp_path, dtype, row_order):
    # Values at the type's ends and jumps between them need every escape width of the
    # byte-offset encoding; the layer decodes them itself, fabio is the independent reader.
    info = np.iinfo(dtype)
    rng = np.random.default_rng(7)
    data = rng.integers(max(info.min, -2**40), min(info.max, 2**40), (9, 13), endpoint=True).astype(dtype)
    data[0, 0], data[0, 1], data[4, 4] = info.min, info.max, info.min
    path = str(tmp_path / f"f_{dtype}.cbf")
    fabio.cbfimage.CbfImage(data=data).write(path)
    want = fabio.open(path).data
    assert want.dtype == np.dtype(dtype)
    got = read_frame(path, row_order).data
    kept = dtype if np.dtype(dtype) in NATIVE_DTYPES else "float64"
    assert got.dtype == np.dtype(kept) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, (want[::-1] if row_order == "flipped" else want).astype(kept))


def test_cbf_whose_compressed_data_runs_short_is_a_failed_frame(tmp_path):
    # Header, size and checksum all agree, but the escapes spend the bytes before the last
    # pixel: the decoder says so instead of reading past the data.
    data = np.zeros((4, 4), np.int32)
    data.flat[1::2] = 10**6  # every other pixel needs a 7-byte escape
    path = tmp_path / "short.cbf"
    fabio.cbfimage.CbfImage(data=data).write(str(path))
    raw = path.read_bytes()
    start = raw.index(b"\x0c\x1a\x04\xd5") + 4
    size = int(raw[raw.index(b"X-Binary-Size:"):].split(b"\n")[0].split(b":")[1])
    cut = raw[start:start + size - 7]
    head = re.sub(rb"X-Binary-Size:\s*\d+", b"X-Binary-Size: %d" % len(cut), raw[:start])
    head = re.sub(rb"Content-MD5:\s*\S+", b"Content-MD5: " + base64.b64encode(hashlib.md5(cut).digest()), head)
    path.write_bytes(head + cut)
    (got,) = list(iter_frames(str(path)))
    assert isinstance(got, FrameError)
    assert "CBF byte-offset data ends after 15 of its 16 pixels" in got.error
