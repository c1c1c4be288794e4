#include "frame/frame.hpp"

#include <cstring>
#include <type_traits>

#include "frame/tiff_reader.hpp"

namespace velquist::frame {

Image load_frame(const std::string& path) {
  Image image;
  {
    const DecodedImage decoded = read_first_image(path);
    const std::size_t rows = decoded.height;
    const std::size_t cols = decoded.width;
    image.values.resize(rows * cols);
    double* out = image.values.data();
    // Rows are stored bottom-up: output row r is file row rows - 1 - r. One
    // pass over the samples; every conversion is by value (exact up to 32-bit
    // integers and floats, to nearest for 64-bit integers).
    std::visit(
        [&](const auto& samples) {
          using T = std::remove_extent_t<typename std::decay_t<decltype(samples)>::element_type>;
          for (std::size_t r = 0; r < rows; ++r) {
            const T* src = samples.get() + (rows - 1 - r) * cols;
            double* dst = out + r * cols;
            if constexpr (std::is_same_v<T, double>) {
              std::memcpy(dst, src, cols * sizeof(double));
            } else {
              for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c]);
            }
          }
        },
        decoded.samples);
    image.rows = rows;
    image.cols = cols;
  }  // the sample buffer is released before the image is handed on
  image.path = path;
  return image;
}

}  // namespace velquist::frame
