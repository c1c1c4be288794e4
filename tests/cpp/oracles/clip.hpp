#pragma once
// The pixel-splitting clipper and area on whole polygons, for tests.
#include <cstddef>
#include <vector>

#include "lut/builders.hpp"
#include "lut/detail/clip.hpp"

namespace velquist::lut {

// Shoelace area ½ Σ (xᵢ·yᵢ₊₁ − xᵢ₊₁·yᵢ), signed, summed in vertex order.
inline double polygon_area(const Vertex* v, std::size_t n) { return detail::shoelace(v, static_cast<int>(n)); }

// Sutherland–Hodgman clipping of a quadrilateral to [x_lo, x_hi] × [y_lo, y_hi]
// (boundaries inclusive), against x ≥ x_lo, x ≤ x_hi, y ≥ y_lo, y ≤ y_hi in
// that order. Returns the clipped polygon, possibly empty.
inline std::vector<Vertex> clip_polygon_to_rect(const Vertex (&quad)[4], double x_lo, double x_hi, double y_lo,
                                                double y_hi) {
  detail::ClipBuffers buf;
  const detail::Ring r = detail::clip_y(detail::clip_x({quad, 4, 0}, x_lo, x_hi, buf), y_lo, y_hi, buf);
  std::vector<Vertex> out(static_cast<std::size_t>(r.n));
  for (int i = 0; i < r.n; ++i) out[static_cast<std::size_t>(i)] = r[i];
  return out;
}

}  // namespace velquist::lut
