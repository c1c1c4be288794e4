#pragma once
// 2θ of one control point, as the tests place points on rings.
#include "geometry/geometry.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// 2θ of the point (d1, d2) in pixels: the geometry equations evaluated at the
// fractional position (d1 + 0.5, d2 + 0.5).
inline double point_two_theta(const poni::PoniParams& p, double d1, double d2) {
  const double f1 = d1 + 0.5, f2 = d2 + 0.5;
  double tth = 0.0;
  geometry::positions_at(p, &f1, &f2, 1, &tth, nullptr);
  return tth;
}

}  // namespace velquist::calibration
