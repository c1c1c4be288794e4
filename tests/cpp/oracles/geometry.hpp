#pragma once
// Whole-image geometry arrays and the corner grid, as the tests compare the
// engine's passes with them.
#include <cstddef>
#include <utility>
#include <vector>

#include "geometry/geometry.hpp"

namespace velquist::geometry {

// Per-pixel arrays at pixel centres, row-major, rows·cols entries each.
struct PixelAngles {
  std::vector<double> tth;
  std::vector<double> chi;
  std::vector<double> solid_angle;
};

inline PixelAngles pixel_centre_angles(const poni::PoniParams& p, std::size_t rows, std::size_t cols) {
  const std::size_t n = rows * cols;
  PixelAngles out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  pixel_centre_values(p, rows, cols, out.tth.data(), out.chi.data(), out.solid_angle.data());
  return out;
}

// The (rows+1)·(cols+1) integer corner points (r outer, c inner) of an image.
inline std::pair<std::vector<double>, std::vector<double>> corner_grid(std::size_t rows, std::size_t cols) {
  std::vector<double> r, c;
  for (std::size_t i = 0; i <= rows; ++i) {
    for (std::size_t j = 0; j <= cols; ++j) {
      r.push_back(static_cast<double>(i));
      c.push_back(static_cast<double>(j));
    }
  }
  return {std::move(r), std::move(c)};
}

}  // namespace velquist::geometry
