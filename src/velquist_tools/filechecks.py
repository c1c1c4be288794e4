"""Checks of a frame file's structure before any reader decodes it.

Frame files come from outside: a file may still be being written, be cut
short, carry a damaged binary section, or declare sizes it cannot hold. The
readers (fabio in particular) then spin forever, fill the missing rows with
zeros, or allocate what the header claims. These checks read headers and
directory entries (and a CBF's binary section, whose checksum they verify and
from which its frame is then decoded), compare every declared size with the
file's real size and with the memory available, and raise :class:`CorruptFile`
with one clear line before anything is decoded.

A compressed file (``.gz``, ``.bz2``) is decompressed in memory, up to what the
memory can hold, and its content checked the same way.
"""
from __future__ import annotations

import base64
import bz2
import gzip
import hashlib
import io
import os
import re
import stat
import struct
import zlib
from typing import NamedTuple, Optional

# A frame is converted to float64 and may be flipped: count three copies of it.
_COPIES_PER_FRAME = 3
# Headers of detector files are a few kilobytes; a longer one is not a header.
_MAX_HEADER_BYTES = 1 << 20
_MAX_TIFF_PAGES = 100_000


class CorruptFile(ValueError):
    """A frame file whose structure cannot hold what it declares."""


class PartlyDamaged(CorruptFile):
    """A file of several frames whose first ``sound_frames`` frames are sound."""

    def __init__(self, message: str, sound_frames: int):
        super().__init__(message)
        self.sound_frames = sound_frames


def available_memory() -> int:
    """Bytes of memory available to this process (MemAvailable, else physical memory)."""
    try:
        with open("/proc/meminfo", "rb") as f:
            for line in f:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return 1 << 34


def check_frame_memory(pixels: int, what: str) -> None:
    """Refuse a frame of ``pixels`` pixels whose float64 copies would not fit in memory."""
    need = pixels * 8 * _COPIES_PER_FRAME
    have = available_memory()
    if need > have:
        raise CorruptFile(f"{what} declares a frame of {pixels} pixels, which needs "
                          f"{need / 2**30:.1f} GiB; only {have / 2**30:.1f} GiB are available")


def regular_file_size(path: str) -> int:
    """The size of a regular file; refuses FIFOs, devices and folders (reading them can block
    forever or never end)."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise CorruptFile(f"cannot open: {e.strerror or e}") from None
    if stat.S_ISDIR(st.st_mode):
        raise CorruptFile("is a folder, not a frame file")
    if not stat.S_ISREG(st.st_mode):
        raise CorruptFile("is not a regular file (a pipe or a device cannot hold frames)")
    return st.st_size


class ByteOffsetLayout(NamedTuple):
    """Where a CBF's byte-offset data starts in its content, and the frame it holds."""
    offset: int
    rows: int
    cols: int
    dtype: str


class Checked(NamedTuple):
    """What a check found: the format ("cbf", "edf", "tiff", or None for another one) and,
    for a CBF file, the very bytes it checked (header and binary section), so that the
    frame is decoded from them: the file is read and its checksum computed once, and a
    file rewritten after its check cannot slip unchecked bytes into the frame. ``layout``
    is set when the engine can decode the data itself (byte offset, a known integer type)."""
    kind: Optional[str]
    content: Optional[bytes] = None
    layout: Optional[ByteOffsetLayout] = None


def check_frame_file(path: str, ext: str, compression: Optional[str] = None) -> Checked:
    """Check a CBF, EDF or TIFF file (chosen by extension or signature) before decoding it.

    ``compression`` "gz" or "bz2" checks the decompressed content of the file.
    """
    size = regular_file_size(path)
    if compression is not None:
        data = _decompressed(path, compression)
        return _check_content(io.BytesIO(data), len(data), ext)
    with open(path, "rb") as f:
        return _check_content(f, size, ext)


def _decompressed(path: str, compression: str) -> bytes:
    limit = available_memory() // _COPIES_PER_FRAME
    opener = gzip.open if compression == "gz" else bz2.open
    try:
        with opener(path, "rb") as f:
            data = f.read(limit + 1)
    except (EOFError, OSError, ValueError, zlib.error) as e:
        raise CorruptFile(f"damaged {compression} compression: {e}") from None
    if len(data) > limit:
        raise CorruptFile(f"decompresses to more than the memory available "
                          f"({limit / 2**30:.1f} GiB)")
    return data


def _check_content(f, size: int, ext: str) -> Checked:
    f.seek(0)
    head = f.read(16)
    if ext == "cbf" or head.startswith(b"###CBF"):
        return Checked("cbf", *_check_cbf(f, size))
    if ext == "edf" or head.lstrip()[:1] == b"{":
        _check_edf(f, size)
        return Checked("edf")
    if head[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
        _check_tiff(f, size)
        return Checked("tiff")
    return Checked(None)


# --- CBF --------------------------------------------------------------------------------------

_CBF_MARKER = b"\x0c\x1a\x04\xd5"


def _cbf_field(header: bytes, name: bytes) -> Optional[bytes]:
    m = re.search(rb"(?im)^\s*" + re.escape(name) + rb"\s*[:=]\s*(\S+)", header)
    return m.group(1).strip(b'";') if m else None


def _cbf_int(header: bytes, name: bytes) -> Optional[int]:
    value = _cbf_field(header, name)
    if value is None:
        return None
    try:
        return int(value)
    except ValueError:
        raise CorruptFile(f"CBF header: {name.decode()} is not a number: "
                          f"{value[:40].decode('latin-1')!r}") from None


# No CBF encoding spends more than 15 bytes on a pixel (byte offset: three escape markers and
# a 64-bit value); padding aside, a larger binary section is not what the header says.
_CBF_MAX_BYTES_PER_PIXEL = 15
_CBF_SLACK_BYTES = 4096


# CBF element types of byte-offset data → NumPy types.
_CBF_ELEMENT_TYPES = {
    f"{sign}signed {bits}-bit integer": f"{'u' if sign else ''}int{bits}"
    for sign in ("", "un") for bits in (8, 16, 32, 64)
}


def _cbf_text(header: bytes, name: bytes) -> Optional[str]:
    """A header field's whole value (it may hold spaces), without its quotes."""
    m = re.search(rb"(?im)^\s*" + re.escape(name) + rb"\s*[:=][ \t]*(.*?)[ \t]*\r?$", header)
    return m.group(1).strip(b'";').decode("latin-1") if m else None


def _check_cbf(f, size: int) -> tuple:
    """Checks a CBF file; returns its header and binary section as read, and their layout
    when the engine decodes them."""
    f.seek(0)
    header = f.read(_MAX_HEADER_BYTES)
    start = header.find(_CBF_MARKER)
    if start < 0:
        # fabio searches for the binary section forever in such a file.
        raise CorruptFile("truncated CBF: the file ends before its binary section "
                          "(still being written?)")
    header = header[:start]
    mime = header[header.rfind(b"--CIF-BINARY-FORMAT-SECTION--"):]
    binary_size = _cbf_int(mime, b"X-Binary-Size")
    if binary_size is None:
        raise CorruptFile("CBF header declares no X-Binary-Size")
    data_start = start + len(_CBF_MARKER)
    if data_start + binary_size > size:
        raise CorruptFile(f"truncated CBF: the binary section declares {binary_size} bytes, "
                          f"the file holds {max(size - data_start, 0)}")
    fast = _cbf_int(mime, b"X-Binary-Size-Fastest-Dimension") or 0
    second = _cbf_int(mime, b"X-Binary-Size-Second-Dimension") or 1
    if fast < 0 or second < 0:
        raise CorruptFile(f"CBF header declares a negative size {fast} x {second}")
    conversions = (_cbf_field(mime, b"conversions") or b"").lower()
    if b"byte_offset" in conversions and fast * second > binary_size:
        # byte-offset compression spends at least one byte per pixel
        raise CorruptFile(f"CBF header declares {fast} x {second} pixels in {binary_size} bytes")
    if fast > 0 and binary_size > _CBF_MAX_BYTES_PER_PIXEL * fast * second + _CBF_SLACK_BYTES:
        raise CorruptFile(f"CBF header declares {binary_size} bytes for {fast} x {second} pixels, "
                          f"more than any encoding needs")
    check_frame_memory(fast * second, "CBF header")
    f.seek(data_start)
    binary = f.read(binary_size)
    if len(binary) < binary_size:
        raise CorruptFile(f"truncated CBF: the binary section declares {binary_size} bytes, "
                          f"the file holds {len(binary)} (cut while being read)")
    md5 = _cbf_field(mime, b"Content-MD5")
    if md5 is not None and base64.b64encode(hashlib.md5(binary).digest()) != md5:
        raise CorruptFile("CBF binary section fails its checksum (Content-MD5): "
                          "the data is damaged")
    layout = None
    dtype = _CBF_ELEMENT_TYPES.get((_cbf_text(mime, b"X-Binary-Element-Type") or "").lower())
    if b"byte_offset" in conversions and dtype and fast > 0 and second > 0:
        layout = ByteOffsetLayout(data_start, second, fast, dtype)
    return header + _CBF_MARKER + binary, layout


# --- EDF --------------------------------------------------------------------------------------

_EDF_TYPE_BYTES = {
    "unsignedbyte": 1, "signedbyte": 1, "unsigned8": 1, "signed8": 1,
    "unsignedshort": 2, "signedshort": 2, "unsigned16": 2, "signed16": 2,
    "unsignedinteger": 4, "signedinteger": 4, "unsigned32": 4, "signed32": 4,
    "unsignedlong": 4, "signedlong": 4, "floatvalue": 4, "float": 4, "floatieee32": 4,
    "unsigned64": 8, "signed64": 8, "doublevalue": 8, "double": 8, "doubleieee64": 8,
}
_EDF_MAX_DIM = 8  # images are Dim_1 × Dim_2 (a stack adds Dim_3)


def _edf_header(text: str) -> dict:
    """Header keys, lower-cased, → (key as written, value)."""
    fields = {}
    for entry in text.split(";"):
        key, eq, value = entry.partition("=")
        if eq:
            fields[key.strip().lower()] = (key.strip(), value.strip())
    return fields


def _edf_number(fields: dict, key: str) -> Optional[int]:
    if key not in fields:
        return None
    name, text = fields[key]
    try:
        value = int(text)
    except ValueError:
        raise CorruptFile(f"EDF header: {name} is not a whole number: {text[:40]!r}") from None
    if value < 0:
        raise CorruptFile(f"EDF header: {name} is negative ({value})")
    return value


def _check_edf(f, size: int) -> None:
    """Checks every frame block of an EDF file; raises :class:`PartlyDamaged` when the
    blocks before the damaged one are sound (a multi-frame file cut while being written)."""
    offset, block = 0, 0
    while offset is not None and offset < size:
        try:
            offset = _check_edf_block(f, size, offset, block)
        except PartlyDamaged:
            raise
        except CorruptFile as e:
            if block == 0:
                raise
            raise PartlyDamaged(str(e), block) from None
        block += 1


def _check_edf_block(f, size: int, offset: int, block: int) -> Optional[int]:
    """Checks the block at ``offset``; returns where the next one starts, None after the last."""
    f.seek(offset)
    chunk = f.read(8192)  # headers are a few 512-byte blocks: read more only when needed
    lead = len(chunk) - len(chunk.lstrip())
    if not chunk[lead:]:
        return None  # trailing padding
    if chunk[lead:lead + 1] != b"{":
        if block == 0:
            raise CorruptFile("EDF file does not start with a header block")
        return None
    end = chunk.find(b"}", lead)
    if end < 0:
        chunk += f.read(_MAX_HEADER_BYTES - len(chunk))
        end = chunk.find(b"}", lead)
    if end < 0:
        raise CorruptFile(f"truncated EDF: the header block of frame {block} has no end "
                          "(still being written?)")
    data_start = offset + end + 1
    if chunk[end + 1:end + 2] == b"\n":
        data_start += 1
    fields = _edf_header(chunk[lead + 1:end].decode("latin-1"))
    dims = []
    for key in fields:
        m = re.fullmatch(r"dim_(\d+)", key)
        if m:
            if int(m.group(1)) > _EDF_MAX_DIM:
                raise CorruptFile(f"EDF header declares a dimension {fields[key][0]}")
            dims.append(_edf_number(fields, key))
    pixels = 1
    for d in dims:
        pixels *= d
    itemsize = _EDF_TYPE_BYTES.get(fields.get("datatype", ("", ""))[1].lower())
    physical = _edf_number(fields, "edf_binarysize")
    if physical is None:
        physical = _edf_number(fields, "size")
    compressed = fields.get("compression", ("", "none"))[1].lower() not in ("", "none")
    if physical is None and itemsize is not None and not compressed:
        physical = pixels * itemsize
    if physical is not None:
        if data_start + physical > size:
            raise CorruptFile(f"truncated EDF: frame {block} declares {physical} bytes, "
                              f"the file holds {max(size - data_start, 0)}")
        if itemsize is not None and not compressed and pixels * itemsize > physical:
            raise CorruptFile(f"EDF frame {block} declares {pixels} pixels of {itemsize} "
                              f"bytes in {physical} bytes")
    check_frame_memory(pixels, "EDF header")
    return None if physical is None else data_start + physical


# --- TIFF -------------------------------------------------------------------------------------

_TIFF_TYPES = {1: "B", 2: "B", 3: "H", 4: "I", 5: "II", 6: "b", 7: "B", 8: "h", 9: "i",
               10: "ii", 11: "f", 12: "d", 13: "I", 16: "Q", 17: "q", 18: "Q"}
_WIDTH, _LENGTH, _BITS, _COMPRESSION, _STRIP_OFFSETS, _SAMPLES = 256, 257, 258, 259, 273, 277
_STRIP_BYTES, _TILE_WIDTH, _TILE_LENGTH, _TILE_OFFSETS, _TILE_BYTES = 279, 322, 323, 324, 325


def _check_tiff(f, size: int) -> None:
    f.seek(0)
    head = f.read(16)
    order = "<" if head[:2] == b"II" else ">"
    big = struct.unpack(order + "H", head[2:4])[0] == 43
    # entries per directory, values per entry, the inline value field, the next directory
    if big:
        entries_fmt, count_fmt, entry_size, value_bytes, next_fmt = "Q", "Q", 20, 8, "Q"
        ifd = struct.unpack(order + "Q", head[8:16])[0] if len(head) >= 16 else 0
    else:
        entries_fmt, count_fmt, entry_size, value_bytes, next_fmt = "H", "I", 12, 4, "I"
        ifd = struct.unpack(order + "I", head[4:8])[0] if len(head) >= 8 else 0
    seen = set()
    page = 0
    while ifd:
        if ifd in seen:
            raise CorruptFile(f"TIFF directory chain loops back to offset {ifd}")
        if page >= _MAX_TIFF_PAGES:
            raise CorruptFile(f"TIFF file has more than {_MAX_TIFF_PAGES} directories")
        seen.add(ifd)
        entries_size = struct.calcsize(entries_fmt)
        if ifd + entries_size > size:
            raise CorruptFile(f"truncated TIFF: directory {page} lies beyond the end of the file")
        f.seek(ifd)
        n = struct.unpack(order + entries_fmt, f.read(entries_size))[0]
        table_end = ifd + entries_size + n * entry_size + struct.calcsize(next_fmt)
        if table_end > size:
            raise CorruptFile(f"truncated TIFF: directory {page} lies beyond the end of the file")
        table = f.read(n * entry_size)
        tags = {}
        for k in range(n):
            entry = table[k * entry_size:(k + 1) * entry_size]
            tag, typ = struct.unpack(order + "HH", entry[:4])
            if tag in (_WIDTH, _LENGTH, _BITS, _COMPRESSION, _SAMPLES, _STRIP_OFFSETS,
                       _STRIP_BYTES, _TILE_WIDTH, _TILE_LENGTH, _TILE_OFFSETS, _TILE_BYTES):
                cnt = struct.unpack(order + count_fmt, entry[4:entry_size - value_bytes])[0]
                tags[tag] = _tiff_values(f, order, typ, cnt, entry[entry_size - value_bytes:],
                                         value_bytes, size, page)
        _check_tiff_page(tags, size, page)
        f.seek(table_end - struct.calcsize(next_fmt))
        ifd = struct.unpack(order + next_fmt, f.read(struct.calcsize(next_fmt)))[0]
        page += 1
    if page == 0:
        raise CorruptFile("TIFF file holds no image directory")


def _tiff_values(f, order, typ, count, inline, value_bytes, size, page):
    fmt = _TIFF_TYPES.get(typ)
    if fmt is None:
        return []
    nbytes = struct.calcsize(order + fmt) * count
    if nbytes <= value_bytes:
        raw = inline[:nbytes]
    else:
        offset = struct.unpack(order + ("Q" if value_bytes == 8 else "I"), inline[:value_bytes])[0]
        if offset + nbytes > size:
            raise CorruptFile(f"truncated TIFF: a tag of directory {page} lies beyond the end "
                              "of the file")
        here = f.tell()
        f.seek(offset)
        raw = f.read(nbytes)
        f.seek(here)
    return list(struct.unpack(order + fmt * count, raw))


def _first(tags, tag, default=0):
    values = tags.get(tag)
    return int(values[0]) if values else default


def _check_tiff_page(tags: dict, size: int, page: int) -> None:
    width, length = _first(tags, _WIDTH), _first(tags, _LENGTH)
    samples = _first(tags, _SAMPLES, 1)
    bits = sum(int(b) for b in tags.get(_BITS, [1])[:max(samples, 1)])
    pixels = width * length
    offsets = tags.get(_STRIP_OFFSETS) or tags.get(_TILE_OFFSETS) or []
    counts = tags.get(_STRIP_BYTES) or tags.get(_TILE_BYTES) or []
    if pixels and not offsets:
        raise CorruptFile(f"TIFF directory {page} locates no image data")
    for off, cnt in zip(offsets, counts):
        if off + cnt > size:
            raise CorruptFile(f"truncated TIFF: image data of directory {page} ends at byte "
                              f"{off + cnt}, the file holds {size}")
    if _first(tags, _COMPRESSION, 1) == 1 and _TILE_OFFSETS not in tags and counts:
        need = (width * bits + 7) // 8 * length
        if sum(counts) < need:
            raise CorruptFile(f"TIFF directory {page} declares {width} x {length} pixels of "
                              f"{bits} bits in {sum(counts)} bytes")
    check_frame_memory(pixels * max(samples, 1), f"TIFF directory {page}")
