/*
 * Builds a mask from row-major bytes once their count equals rows·cols, and checks a mask's
 * dimensions against a frame's, rows before columns.
 */
#include "mask/mask.hpp"

#include "core/error.hpp"

namespace velquist::mask {

Mask mask_from_bytes(std::vector<std::uint8_t> bytes, std::size_t rows, std::size_t cols) {
  if (bytes.size() != rows * cols) throw InvalidValue("mask size does not match dimensions");
  return Mask{std::move(bytes), rows, cols};
}

void check_mask(const Mask& mask, std::size_t rows, std::size_t cols) {
  if (mask.rows != rows) {
    throw InvalidValue("mask dim1 mismatch: mask = " + std::to_string(mask.rows) +
                       ", data = " + std::to_string(rows));
  }
  // Reached only after the rows match, so a mask wrong in both dimensions reports the dim1
  // mismatch.
  if (mask.cols != cols) {
    throw InvalidValue("mask dim2 mismatch: mask = " + std::to_string(mask.cols) +
                       ", data = " + std::to_string(cols));
  }
}

}  // namespace velquist::mask
