"""Damaged, lying and hostile frame files: each is one failed frame with a clear message,
never a frame of zeros, a hang, an exhausted memory or the end of the run."""
import bz2
import gzip
import io
import os
import re
import struct
import threading
import time

import fabio
import h5py
import numpy as np
import pytest
import tifffile

from velquist_tools import _core
from velquist_tools import frames as frames_module
from velquist_tools.frames import Frame, FrameError, iter_frames, load_mask, printable
from velquist_tools.hdf5probe import Helper, ProbeFailed
from velquist_tools.readguard import ReadTimeout, time_limit

from toolsdata import ring_image

HANG_GUARD_S = 120  # only ends a hung test; no read of these small files comes near it


def read_all(source):
    """Every item of a source, read in a thread so that a hang fails the test instead."""
    out = []
    t = threading.Thread(target=lambda: out.append(list(iter_frames(source))), daemon=True)
    t.start()
    t.join(HANG_GUARD_S)
    assert not t.is_alive(), f"reading {source} hangs"
    return out[0]


def _cbf_bytes():
    path = "/dev/shm/velquist-test-cbf-%d.cbf" % os.getpid()
    fabio.cbfimage.CbfImage(data=ring_image()).write(path)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def _edf_bytes(**header):
    path = "/dev/shm/velquist-test-edf-%d.edf" % os.getpid()
    fabio.edfimage.EdfImage(data=ring_image().astype(np.float32), header=header).write(path)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def _binary_start(cbf):
    return cbf.index(b"\x0c\x1a\x04\xd5") + 4


def _cbf_cut_before_binary(cbf):
    return cbf[:_binary_start(cbf) - 40]


def _cbf_cut_in_binary(cbf):
    return cbf[:_binary_start(cbf) + 100]


def _cbf_bad_checksum(cbf):
    b = bytearray(cbf)
    b[_binary_start(cbf) + 50] ^= 0x55
    return bytes(b)


def _cbf_binary_beyond_any_encoding(cbf):
    """A header whose binary section is 16 bytes a pixel, and a file that holds them: read
    whole, a lying header could make a reader take gigabytes into memory."""
    start = _binary_start(cbf)
    pixels = ring_image().size
    declared = 16 * pixels + 8192
    head = re.sub(rb"X-Binary-Size:\s*\d+", b"X-Binary-Size: %d" % declared, cbf[:start])
    return head + cbf[start:] + b"\0" * declared


def _edf_cut(fraction):
    def cut(_):
        edf = _edf_bytes()
        return edf[:max(1, int(len(edf) * fraction))]
    return cut


def _edf_dim_9999999(_):
    return _edf_bytes().replace(b"Dim_2", b"Dim_9999999", 1)


def _edf_huge(_):
    """A 1-KB file whose header declares a 30000 x 30000 frame."""
    edf = _edf_bytes()
    header = edf[:edf.index(b"}") + 2]
    for key in (b"Dim_1", b"Dim_2"):
        start = header.index(key)
        end = header.index(b";", start)
        header = header[:start] + key + b" = 30000 " + header[end:]
    header = header.replace(b"Size = 8960", b"Size = 1800000000")
    return header + b"\0" * 100


def _tiny_tiff(width, length, compression, nbytes, next_ifd=0):
    """A little-endian TIFF by hand: one directory, one strip of nbytes bytes."""
    entries = [(256, 4, 1, width), (257, 4, 1, length), (258, 3, 1, 16), (259, 3, 1, compression),
               (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, length),
               (279, 4, 1, nbytes)]
    ifd = 8 + nbytes
    body = struct.pack("<2sHI", b"II", 42, ifd) + b"\x07" * nbytes
    body += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        body += struct.pack("<HHII", tag, typ, count, value)
    return body + struct.pack("<I", ifd if next_ifd == "loop" else next_ifd)


def _tiff_bytes():
    path = "/dev/shm/velquist-test-tif-%d.tif" % os.getpid()
    tifffile.imwrite(path, ring_image().astype(np.uint16))
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def _tiff_bad_deflate_strip(_):
    """A deflate-compressed TIFF whose strip fails to decode (fabio's readers gave zeros)."""
    buf = io.BytesIO()
    tifffile.imwrite(buf, ring_image().astype(np.float32), compression="zlib")
    with tifffile.TiffFile(io.BytesIO(buf.getvalue())) as t:
        offset = t.pages[0].dataoffsets[0]
    data = bytearray(buf.getvalue())
    data[offset + 20] ^= 0x40
    return bytes(data)


# (file name, bytes from the good CBF → damaged bytes, part of the expected message)
DAMAGED = [
    pytest.param("a.cbf", _cbf_cut_before_binary, "ends before its binary section",
                 id="cbf-cut-before-binary"),
    pytest.param("a.cbf", _cbf_cut_in_binary, "truncated CBF", id="cbf-cut-in-binary"),
    pytest.param("a.cbf", _cbf_bad_checksum, "fails its checksum", id="cbf-checksum"),
    pytest.param("a.cbf", lambda c: c[:40], "ends before its binary section", id="cbf-header-only"),
    pytest.param("a.cbf", _cbf_binary_beyond_any_encoding, "more than any encoding needs",
                 id="cbf-binary-beyond-any-encoding"),
    pytest.param("a.edf", _edf_cut(0.01), "truncated EDF", id="edf-cut-1%"),
    pytest.param("a.edf", _edf_cut(0.2), "truncated EDF", id="edf-cut-20%"),
    pytest.param("a.edf", _edf_cut(0.5), "truncated EDF", id="edf-cut-50%"),
    pytest.param("a.edf", _edf_cut(0.999), "truncated EDF", id="edf-cut-99.9%"),
    pytest.param("a.edf", _edf_dim_9999999, "Dim_9999999", id="edf-dim-9999999"),
    pytest.param("a.edf", _edf_huge, "truncated EDF", id="edf-tiny-file-huge-frame"),
    pytest.param("a.tif", lambda _: _tiff_bytes()[:3000], "truncated TIFF", id="tiff-cut"),
    pytest.param("a.tif", lambda _: _tiny_tiff(30000, 30000, 1, 64), "declares 30000 x 30000",
                 id="tiff-tiny-file-huge-frame"),
    pytest.param("a.tif", lambda _: _tiny_tiff(10**6, 10**6, 8, 64), "GiB are available",
                 id="tiff-compressed-beyond-memory"),
    pytest.param("a.tif", lambda _: _tiny_tiff(4, 4, 1, 32, next_ifd="loop"), "loops",
                 id="tiff-directory-loop"),
    pytest.param("a.tif", _tiff_bad_deflate_strip, "cannot be read: libdeflate",
                 id="tiff-strip-fails-to-decode"),
    pytest.param("a.cbf.gz", lambda c: gzip.compress(c)[:-30], "damaged gz compression",
                 id="gzip-stream-cut"),
    pytest.param("a.cbf.gz", lambda c: gzip.compress(_cbf_cut_before_binary(c)),
                 "ends before its binary section", id="gzip-of-cbf-cut-before-binary"),
    pytest.param("a.edf.bz2", lambda _: bz2.compress(_edf_cut(0.5)(None)), "truncated EDF",
                 id="bzip2-of-edf-cut"),
    pytest.param("a.tif", lambda _: b"II*\x00\xff\xff\xff\x00", "beyond the end",
                 id="tiff-directory-beyond-end"),
]


@pytest.mark.parametrize("name,damage,message", DAMAGED)
def test_damaged_file_is_a_failed_frame_and_reading_goes_on(tmp_path, name, damage, message):
    bad = tmp_path / name
    bad.write_bytes(damage(_cbf_bytes()))
    good = tmp_path / "good.cbf"
    good.write_bytes(_cbf_bytes())
    got = read_all([str(bad), str(good)])
    assert [type(g) for g in got] == [FrameError, Frame]
    assert got[0].label == str(bad)
    assert message in got[0].error and got[0].error.startswith(str(bad))
    assert "\n" not in got[0].error and "Error:" not in got[0].error  # one line, no class names


def _h5_truncated(path):
    with h5py.File(path, "w") as f:
        f["entry/data"] = np.stack([ring_image(seed=s) for s in range(4)])
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size * 6 // 10)


def _h5_huge(path):
    """A 30000 x 30000 dataset whose chunks were never written: about a kilobyte on disk."""
    with h5py.File(path, "w") as f:
        f.create_dataset("frames", shape=(2, 30000, 30000), dtype="f8", chunks=(1, 100, 100))


def _h5_huge_compressed(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("frames", shape=(1, 10**6, 10**6), dtype="u2", chunks=(1, 64, 64),
                         compression="gzip")


def _h5_missing_filter(path):
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("frames", shape=(1, 8, 8), dtype="u2", chunks=(1, 8, 8),
                              compression=32999, allow_unknown_filter=True)
        ds.id.write_direct_chunk((0, 0, 0), b"\0" * 128)


def _h5_contiguous_cut(path):
    """The superblock and the dataset's header intact, its data cut off."""
    data = np.stack([ring_image(seed=s) for s in range(2)]).astype(np.float64)
    with h5py.File(path, "w", libver="latest") as f:
        ds = f.create_dataset("frames", data=data)
        offset = ds.id.get_offset()
    with open(path, "r+b") as f:
        f.truncate(offset + 1000)


@pytest.mark.parametrize("make,message", [
    pytest.param(_h5_truncated, "HDF5", id="truncated"),
    pytest.param(_h5_huge, "more than its file holds", id="tiny-file-huge-frames"),
    pytest.param(_h5_huge_compressed, "GiB are available", id="compressed-beyond-memory"),
    pytest.param(_h5_missing_filter, "HDF5 filter 32999", id="missing-filter"),
    pytest.param(_h5_contiguous_cut, "HDF5", id="data-cut-off"),
])
def test_damaged_hdf5_is_a_failed_frame_among_a_folder(tmp_path, make, message):
    folder = tmp_path / "scan"
    folder.mkdir()
    make(str(folder / "b.h5"))
    for name in ("a.cbf", "c.cbf"):
        (folder / name).write_bytes(_cbf_bytes())
    got = read_all(str(folder))
    assert [type(g) for g in got] == [Frame, FrameError, Frame]
    assert got[1].label == str(folder / "b.h5")
    assert message in got[1].error and "\n" not in got[1].error


def test_missing_filter_is_named_when_known(tmp_path):
    path = str(tmp_path / "b3d.h5")
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("frames", shape=(1, 8, 8), dtype="u2", chunks=(1, 8, 8),
                              compression=32016, allow_unknown_filter=True)
        ds.id.write_direct_chunk((0, 0, 0), b"\0" * 128)
    if h5py.h5z.filter_avail(32016):
        pytest.skip("this installation has the b3d filter")
    (err,) = read_all(path)
    assert "HDF5 filter 32016 (b3d)" in err.error and "not available" in err.error


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_only_regular_files_are_opened_as_frames_and_masks(tmp_path, kind):
    if kind == "fifo":
        path = str(tmp_path / "frame.h5")
        os.mkfifo(path)  # opening it for reading would block forever
    else:
        path = "/dev/zero"
    (err,) = read_all([path])
    assert isinstance(err, FrameError) and err.label == path
    assert "not a regular file" in err.error
    with pytest.raises(ValueError, match="not a regular file"):
        load_mask(path)


def test_non_utf8_file_name_reads_with_a_printable_label(tmp_path):
    folder = tmp_path / "scan"
    folder.mkdir()
    (folder / "a.cbf").write_bytes(_cbf_bytes())
    name = os.fsdecode(b"b\xff.cbf")
    with open(os.path.join(str(folder), name), "wb") as f:
        f.write(_cbf_bytes())
    got = read_all(str(folder))
    assert [type(g) for g in got] == [Frame, Frame]
    assert got[1].label == str(folder) + "/b\\xff.cbf"
    got[1].label.encode("utf-8")  # any text file or HDF5 string can hold it
    assert printable("plain/é.cbf") == "plain/é.cbf"
    assert printable("two\nlines\x1b.cbf") == "two\\nlines\\x1b.cbf"


def test_non_utf8_dataset_name_whose_read_fails_is_a_failed_frame(tmp_path, monkeypatch):
    """HDF5 hands back a link name that is not UTF-8 as bytes; the failed frame's label and
    message must still be one line of text, not a traceback."""
    path = str(tmp_path / "names.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset(b"entry/da\xf4a", data=np.ones((2, 4, 5), np.float32))

    def failing_read(files, ref):
        raise OSError("Can't synchronously read data (filter returned failure during read)")

    monkeypatch.setattr(frames_module, "_read_hdf5", failing_read)
    got = read_all(path)
    assert [type(g) for g in got] == [FrameError, FrameError]
    assert got[0].label == path + "::/entry/da\\xf4a[0]"
    assert "filter returned failure" in got[0].error
    assert printable(b"da\xf4a") == "da\\xf4a"


def test_brackets_in_a_path_are_part_of_the_name(tmp_path):
    sub = tmp_path / "sub[1]"
    sub.mkdir()
    (sub / "frame.cbf").write_bytes(_cbf_bytes())
    got = read_all(str(sub / "frame.cbf"))
    assert [type(g) for g in got] == [Frame] and got[0].label == str(sub / "frame.cbf")


def _hang(*args, **kwargs):
    while True:  # a reader stuck in a loop
        pass


@pytest.mark.parametrize("suffix,content,stuck", [
    ("cbf", _cbf_bytes, (_core, "decode_byte_offset")),
    ("edf", _edf_bytes, (fabio, "open")),
], ids=["cbf-decoder", "fabio-open"])
def test_a_read_over_the_time_limit_is_a_failed_frame(tmp_path, monkeypatch, suffix, content, stuck):
    (tmp_path / f"slow.{suffix}").write_bytes(content())
    (tmp_path / f"next.{suffix}").write_bytes(content())
    real = getattr(*stuck)
    slow = []

    def hanging(self_or_path, *args, **kwargs):
        if not slow:  # the first file read hangs, the next one reads
            slow.append(True)
            _hang()
        return real(self_or_path, *args, **kwargs)

    monkeypatch.setattr(*stuck, hanging)
    monkeypatch.setattr(frames_module, "FILE_TIME_LIMIT_S", 0.5)
    got = read_all([str(tmp_path / f"slow.{suffix}"), str(tmp_path / f"next.{suffix}")])
    assert [type(g) for g in got] == [FrameError, Frame]
    assert "longer than 0.5 s" in got[0].error


def test_time_limit_is_withdrawn_when_the_block_ends():
    with pytest.raises(ReadTimeout):
        with time_limit(0.2):
            while True:
                pass
    with time_limit(0.2):
        pass
    time.sleep(1.0)  # a late exception would be raised here


def test_hdf5_helper_that_hangs_is_killed_and_restarted():
    helper = Helper()
    try:
        with pytest.raises(ProbeFailed, match="within 1 s"):
            helper.call("time", "sleep", (600,), timeout=1)
        assert helper.call("os.path", "basename", ("/a/b.h5",), timeout=HANG_GUARD_S) == "b.h5"
        with pytest.raises(ProbeFailed, match="ended with status"):
            helper.call("os", "_exit", (3,), timeout=HANG_GUARD_S)
        with pytest.raises(ProbeFailed, match="ZeroDivisionError"):
            helper.call("operator", "truediv", (1, 0), timeout=HANG_GUARD_S)
    finally:
        helper.stop()


def test_memory_error_while_decoding_is_a_failed_frame(tmp_path, monkeypatch):
    (tmp_path / "a.tif").write_bytes(_tiff_bytes())
    (tmp_path / "b.cbf").write_bytes(_cbf_bytes())

    def exhausted(self, *args, **kwargs):
        raise MemoryError()

    monkeypatch.setattr(tifffile.TiffPage, "asarray", exhausted)
    got = read_all([str(tmp_path / "a.tif"), str(tmp_path / "b.cbf")])
    assert [type(g) for g in got] == [FrameError, Frame]
    assert "does not fit in the memory available" in got[0].error


def _bitshuffle_stack(path, n=3):
    import hdf5plugin

    with h5py.File(path, "w") as f:
        f.create_dataset("frames", data=np.stack([ring_image(seed=s) for s in range(n)]),
                         chunks=(1,) + ring_image().shape, **hdf5plugin.Bitshuffle(cname="lz4"))


def test_plugin_filter_that_crashes_costs_one_file_not_the_run(tmp_path):
    """A bitshuffle element size of 0 makes the filter divide by zero (SIGFPE): the frames
    of such a dataset are decoded in the helper process, which the crash ends instead."""
    bad = str(tmp_path / "bad.h5")
    _bitshuffle_stack(bad, n=5)
    with h5py.File(bad, "r") as f:
        values = f["frames"].id.get_create_plist().get_filter(0)[2]
    data = open(bad, "rb").read()
    needle = struct.pack("<" + "I" * len(values), *values)
    patched = struct.pack("<" + "I" * len(values), values[0], values[1], 0, *values[3:])
    assert data.count(needle) == 1
    with open(bad, "wb") as f:
        f.write(data.replace(needle, patched))
    good = str(tmp_path / "good.h5")
    _bitshuffle_stack(good, n=2)
    got = read_all([bad, good])
    assert [type(g) for g in got] == [FrameError] * 5 + [Frame] * 2
    assert all("HDF5 library failed decoding this frame" in g.error for g in got[:3])
    assert all("failed on 3 frames of this dataset in a row" in g.error for g in got[3:5])
    np.testing.assert_array_equal(got[6].data, ring_image(seed=1)[::-1])


def test_hdf5_structure_errors_are_reported_not_raised(tmp_path, monkeypatch):
    """What the HDF5 library raises while walking a damaged file (here the walk of a file
    whose frames must be searched for) becomes the file's error; the run goes on."""
    from velquist_tools.hdf5probe import probe

    path = str(tmp_path / "walk.h5")
    with h5py.File(path, "w") as f:
        f["a/b"] = np.zeros((4, 4))

    def failing_walk(self, func):
        raise RuntimeError("Object visitation failed (wrong B-tree signature)")

    monkeypatch.setattr(h5py.Group, "visititems", failing_walk)
    assert probe(path, None) == ("corrupt", "cannot read as HDF5: Object visitation failed "
                                            "(wrong B-tree signature)")


@pytest.mark.parametrize("name,compress", [("a.cbf.gz", gzip.compress),
                                           ("a.cbf.bz2", bz2.compress)], ids=["gz", "bz2"])
def test_sound_compressed_file_reads(tmp_path, name, compress):
    (tmp_path / name).write_bytes(compress(_cbf_bytes()))
    (got,) = read_all(str(tmp_path / name))
    np.testing.assert_array_equal(got.data, ring_image()[::-1])


@pytest.mark.parametrize("cut_from_end", [100, 9000], ids=["in-last-data", "in-last-header"])
def test_multi_frame_edf_cut_keeps_its_sound_frames(tmp_path, cut_from_end):
    edf = fabio.edfimage.EdfImage(data=ring_image(seed=0).astype(np.float32))
    for s in (1, 2):
        edf.append_frame(data=ring_image(seed=s).astype(np.float32))
    path = str(tmp_path / "three.edf")
    edf.write(path)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - cut_from_end)
    got = read_all(path)
    assert [type(g) for g in got] == [Frame, Frame, FrameError]
    assert got[2].label == f"{path}[2]"
    assert "truncated EDF" in got[2].error and "frame 2" in got[2].error
    np.testing.assert_array_equal(got[1].data, ring_image(seed=1)[::-1])
