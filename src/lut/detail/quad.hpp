#pragma once
// A pixel seen as a quadrilateral in the (radial, χ) plane through its four
// corners: shared by the pixel-splitting builders and by the table-size
// estimates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "geometry/geometry.hpp"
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

// The χ of pixel centres as the builders need it: from the geometry's χ
// array when it has one, else computed from the PONI parameters (the state
// keeps no χ array; the pixel-splitting builders get none).
class CentreChi {
 public:
  explicit CentreChi(const PixelGeometry& geo) : geo_(geo), rot_(geo.poni) {}

  // The χ of the centre of pixel (j, k), exactly.
  double exact(std::size_t j, std::size_t k) const {
    if (!geo_.chi.empty()) return geo_.chi[j * geo_.cols + k];
    return geometry::centre_chi(geo_.poni, rot_, j, k);
  }

  // A χ that places the pixel's corners (pixel_quad) on the same side of
  // the ±π cut as the exact one. The centre's χ moves a corner only when
  // they lie more than π apart. In the (t1, t2) plane, where χ is the
  // direction, the pixel is a parallelogram (an affine image of its square)
  // and its centre the mean of the corners; when the corners' χ span less
  // than π/2 they lie in a cone narrower than a right angle, the centre in
  // the same cone, and every corner within π/2 of it (rounding moves these
  // by ~1e-16): no corner moves, whatever centre value in the cone is used,
  // so the first corner's χ serves. Only pixels near the beam centre or on
  // the cut, whose corners span π/2 or more (or hold a NaN), pay for the
  // exact value.
  double for_corners(const CornerGeometry& cg, std::size_t j, std::size_t k) const {
    if (!geo_.chi.empty()) return geo_.chi[j * geo_.cols + k];
    const std::size_t w = cg.cols + 1;
    const std::size_t i00 = j * w + k, i10 = i00 + w;
    const double c0 = cg.chi[i00], c1 = cg.chi[i00 + 1], c2 = cg.chi[i10 + 1], c3 = cg.chi[i10];
    const double lo = std::min(std::min(c0, c1), std::min(c2, c3));
    const double hi = std::max(std::max(c0, c1), std::max(c2, c3));
    if (hi - lo < 0.5 * std::numbers::pi && !std::isnan(c0 + c1 + c2 + c3)) return c0;
    return exact(j, k);
  }

 private:
  const PixelGeometry& geo_;
  geometry::Rotation rot_;
};

}  // namespace velquist::lut::detail
