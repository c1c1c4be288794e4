#pragma once
// A pixel seen as a quadrilateral in the (radial, χ) plane through its four
// corners: shared by the pixel-splitting builders and by the table-size
// estimates.
#include <algorithm>
#include <cstddef>
#include <numbers>

#include "lut/builders.hpp"
#include "lut/detail/binning.hpp"
#include "lut/detail/clip.hpp"

namespace velquist::lut::detail {

// One pixel's quadrilateral with its corner χ moved next to the centre's χ,
// so that a pixel on the χ = ±π cut stays compact.
struct PixelQuad {
  Vertex v[4];  // (x00, χ00), (x01, χ01), (x11, χ11), (x10, χ10)
  double area;  // signed shoelace area
  double x_min, x_max, y_min, y_max;
};

inline double unwrap(double chi, double chi_centre) {
  const double d = chi - chi_centre;
  if (d > std::numbers::pi) return chi - kTwoPi;
  if (d < -std::numbers::pi) return chi + kTwoPi;
  return chi;
}

// Runs in the hot loop: measure before changing.
inline void pixel_quad(const CornerGeometry& cg, std::size_t j, std::size_t k, double chi_centre,
                       PixelQuad& q) {
  const std::size_t w = cg.cols + 1;
  const std::size_t i00 = j * w + k, i01 = i00 + 1, i10 = i00 + w, i11 = i10 + 1;
  q.v[0] = {cg.radial[i00], unwrap(cg.chi[i00], chi_centre)};
  q.v[1] = {cg.radial[i01], unwrap(cg.chi[i01], chi_centre)};
  q.v[2] = {cg.radial[i11], unwrap(cg.chi[i11], chi_centre)};
  q.v[3] = {cg.radial[i10], unwrap(cg.chi[i10], chi_centre)};
  q.area = shoelace(q.v, 4);
  q.x_min = std::min(std::min(q.v[0].x, q.v[1].x), std::min(q.v[2].x, q.v[3].x));
  q.x_max = std::max(std::max(q.v[0].x, q.v[1].x), std::max(q.v[2].x, q.v[3].x));
  q.y_min = std::min(std::min(q.v[0].y, q.v[1].y), std::min(q.v[2].y, q.v[3].y));
  q.y_max = std::max(std::max(q.v[0].y, q.v[1].y), std::max(q.v[2].y, q.v[3].y));
}

}  // namespace velquist::lut::detail
