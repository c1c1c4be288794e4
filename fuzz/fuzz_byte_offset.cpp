// libFuzzer harness: CBF byte-offset data. The first three bytes choose the
// frame's rows, columns, element type and row order; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "frame/byte_offset.hpp"

namespace {

template <class T>
void decode(const std::uint8_t* data, std::size_t size, std::size_t rows, std::size_t cols, bool flip) {
  // Exactly rows × cols values on the heap: a write past them is a sanitizer report.
  auto out = std::make_unique<T[]>(rows * cols);
  try {
    velquist::frame::decode_byte_offset(data, size, out.get(), rows, cols, flip);
  } catch (const velquist::InvalidValue&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t rows = data[0] % 33, cols = data[1] % 129;
  const bool flip = (data[2] & 8) != 0;
  switch (data[2] & 7) {
    case 0: decode<std::uint8_t>(data + 3, size - 3, rows, cols, flip); break;
    case 1: decode<std::int8_t>(data + 3, size - 3, rows, cols, flip); break;
    case 2: decode<std::uint16_t>(data + 3, size - 3, rows, cols, flip); break;
    case 3: decode<std::int16_t>(data + 3, size - 3, rows, cols, flip); break;
    case 4: decode<std::uint32_t>(data + 3, size - 3, rows, cols, flip); break;
    case 5: decode<std::int32_t>(data + 3, size - 3, rows, cols, flip); break;
    case 6: decode<std::uint64_t>(data + 3, size - 3, rows, cols, flip); break;
    default: decode<std::int64_t>(data + 3, size - 3, rows, cols, flip); break;
  }
  return 0;
}
