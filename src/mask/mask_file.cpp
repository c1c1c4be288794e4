#include <type_traits>

#include "frame/tiff_reader.hpp"
#include "mask/mask.hpp"

namespace velquist::mask {

Mask load_mask_file(const std::string& path) {
  const frame::DecodedImage decoded = frame::read_first_image(path);
  Mask mask;
  mask.rows = decoded.height;
  mask.cols = decoded.width;
  mask.values.resize(mask.rows * mask.cols);
  // Bottom-up like frames, so a mask file lines up with frame files. Any
  // non-zero sample masks its pixel; for floats that includes NaN, while both
  // zeros (+0.0 and -0.0 compare equal to 0) leave it in use.
  std::visit(
      [&](const auto& samples) {
        for (std::size_t r = 0; r < mask.rows; ++r) {
          const auto* src = samples.get() + (mask.rows - 1 - r) * mask.cols;
          std::uint8_t* dst = mask.values.data() + r * mask.cols;
          for (std::size_t c = 0; c < mask.cols; ++c) dst[c] = src[c] != 0 ? 1 : 0;
        }
      },
      decoded.samples);
  return mask;
}

}  // namespace velquist::mask
