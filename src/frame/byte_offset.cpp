/*
 * Decodes CBF byte-offset data by keeping one running 64-bit sum and adding one difference per
 * pixel. A 1-byte difference whose value is the signed minimum acts as an escape to a 2-byte
 * field, whose minimum escapes to 4 bytes, whose minimum escapes to 8 bytes. A pixel therefore
 * takes 1, 3, 7 or 15 bytes. The explicit instantiations provide the eight integer element types
 * callers link against.
 */
#include "frame/byte_offset.hpp"

#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace velquist::frame {
namespace {

template <class I>
I little_endian(const std::uint8_t* p) {
  // Detector hosts are little-endian, as the format is; memcpy keeps the
  // unaligned read defined.
  static_assert(std::endian::native == std::endian::little);
  I v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[noreturn]] void cut_short(std::size_t decoded, std::size_t wanted) {
  throw InvalidValue("CBF byte-offset data ends after " + std::to_string(decoded) + " of its " +
                     std::to_string(wanted) + " pixels");
}

}  // namespace

template <class T>
void decode_byte_offset(const std::uint8_t* data, std::size_t size, T* out, std::size_t rows,
                        std::size_t cols, bool flip_rows) {
  const std::size_t wanted = rows * cols;
  std::size_t at = 0;
  // Unsigned arithmetic wraps, as the stored element type does; the signed
  // differences are added as their two's-complement bits.
  std::uint64_t value = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // With flip_rows and rows = 3, decoded rows 0, 1, 2 land in output rows 2, 1, 0.
    T* row = out + (flip_rows ? rows - 1 - r : r) * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      // The common case first: a one-byte difference, with 8 bytes to spare
      // for any escape after it.
      if (at < size) {
        const auto d8 = static_cast<std::int8_t>(data[at]);
        if (d8 != INT8_MIN) {
          // The difference is sign-extended, then added modulo 2^64. With value 5 and d8 = -7 the
          // sum is 2^64 - 2, which a 32-bit signed T stores as -2.
          value += static_cast<std::uint64_t>(static_cast<std::int64_t>(d8));
          at += 1;
          row[c] = static_cast<T>(value);
          continue;
        }
        // Each wider field is read only after checking that the escape bytes and the field all lie
        // inside data.
        if (at + 3 <= size) {
          const auto d16 = little_endian<std::int16_t>(data + at + 1);
          if (d16 != INT16_MIN) {
            value += static_cast<std::uint64_t>(static_cast<std::int64_t>(d16));
            at += 3;
            row[c] = static_cast<T>(value);
            continue;
          }
          if (at + 7 <= size) {
            const auto d32 = little_endian<std::int32_t>(data + at + 3);
            if (d32 != INT32_MIN) {
              value += static_cast<std::uint64_t>(static_cast<std::int64_t>(d32));
              at += 7;
              row[c] = static_cast<T>(value);
              continue;
            }
            if (at + 15 <= size) {
              // The 8-byte field has no escape of its own.
              value += little_endian<std::uint64_t>(data + at + 7);
              at += 15;
              row[c] = static_cast<T>(value);
              continue;
            }
          }
        }
      }
      // Reached when data runs out, or when an escape's wider field does not fit. With size 2 and
      // bytes 80 00, at + 3 > 2, so the call is cut_short(0, wanted).
      cut_short(r * cols + c, wanted);
    }
  }
}

template void decode_byte_offset(const std::uint8_t*, std::size_t, std::int8_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::int16_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::uint16_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::int32_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::uint32_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::int64_t*, std::size_t,
                                 std::size_t, bool);
template void decode_byte_offset(const std::uint8_t*, std::size_t, std::uint64_t*, std::size_t,
                                 std::size_t, bool);

}  // namespace velquist::frame
