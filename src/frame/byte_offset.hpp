#pragma once
// The "byte offset" compression of CBF detector files: each pixel is the
// previous one plus a difference stored in 1 byte, or after an escape in 2, 4
// or 8 bytes (little-endian), the first pixel counting from 0.
#include <cstddef>
#include <cstdint>

namespace velquist::frame {

// Decodes rows × cols pixels from the `size` bytes at `data` into `out`
// (rows × cols values, row-major), keeping each value modulo 2^bits as the
// element type T does. With `flip_rows` the first row decoded is written
// last. Bytes after the last pixel are ignored.
//
// Throws InvalidValue when the data ends before the last pixel. Never reads
// outside [data, data + size) nor writes outside `out`.
template <class T>
void decode_byte_offset(const std::uint8_t* data, std::size_t size, T* out, std::size_t rows,
                        std::size_t cols, bool flip_rows);

}  // namespace velquist::frame
