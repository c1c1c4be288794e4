#pragma once
// A position on the detector in pixels: d1 is the row (slow axis), d2 the
// column (fast axis); integer values are pixel centres. Ellipse algebra uses
// x = d1 and y = d2.
namespace velquist::calibration {

struct Point {
  double d1 = 0.0;
  double d2 = 0.0;

  bool operator==(const Point&) const = default;
};

}  // namespace velquist::calibration
