#pragma once
// 2θ at a peak or control-point position, the one formula every calibration
// step scores and refines with.
#include "calibration/point.hpp"
#include "geometry/geometry.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// 2θ (radians) at the position (d1, d2) in pixels, integer values being pixel
// centres, hence the half pixel. `rot` is geometry::Rotation(p), computed once
// per geometry by the caller. Inline: it runs once per peak in every scoring
// and refinement pass; the grouping is the geometry's own, so every step sees
// the same bits for the same point.
inline double peak_two_theta(const geometry::Rotation& rot, const poni::PoniParams& p, double d1, double d2) {
  double t1, t2, t3;
  rot.lab((d1 + 0.5) * p.pixel1 - p.poni1, (d2 + 0.5) * p.pixel2 - p.poni2, t1, t2, t3);
  return geometry::two_theta(t1, t2, t3);
}

inline double peak_two_theta(const geometry::Rotation& rot, const poni::PoniParams& p, const Point& pt) {
  return peak_two_theta(rot, p, pt.d1, pt.d2);
}

}  // namespace velquist::calibration
