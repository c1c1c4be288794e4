#pragma once
// Pixel masks: one byte per pixel, non-zero = pixel excluded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velquist::mask {

struct Mask {
  std::vector<std::uint8_t> values;  // row-major; 0 = used, anything else = masked
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Read the first image of a TIFF file as a mask: every non-zero sample (NaN
// included, ±0.0 excluded) masks its pixel; rows stored bottom-up like frames.
// Throws InvalidValue with the bare description; callers add
// "Failed to load mask TIFF: ".
Mask load_mask_file(const std::string& path);

// Mask from row-major bytes as given (any non-zero byte masks its pixel).
// Throws InvalidValue "mask size does not match dimensions" when
// bytes.size() != rows·cols.
Mask mask_from_bytes(std::vector<std::uint8_t> bytes, std::size_t rows, std::size_t cols);

// The dimension rule applied before any pixel is read. Throws InvalidValue
// "mask dim1 mismatch: mask = R, data = r" or the dim2 form.
void check_mask(const Mask& mask, std::size_t rows, std::size_t cols);

}  // namespace velquist::mask
