#pragma once
// Python-side holders of the calibration toolbox's values, shared by the
// binding files of the toolbox, and the conversions they need.
#include <span>
#include <vector>

#include "calibration/calibrant.hpp"
#include "calibration/ellipse.hpp"
#include "calibration/point.hpp"
#include "calibration/ring_identity.hpp"
#include "python/common.hpp"

namespace velquist::python {

struct PyCalibrant {
  calibration::Calibrant value;
};

struct PyEllipseFit {
  calibration::EllipseFit value;
};

struct PyRansacEllipseResult {
  calibration::RansacResult value;
};

struct PyRingIdResult {
  calibration::RingIdResult value;
};

// The Calibrant object `value` holds (TypeError naming `arg` otherwise).
const calibration::Calibrant& to_calibrant(py::handle value, const char* arg);

// A sequence (not str) of (d1, d2) tuples.
std::vector<calibration::Point> to_points(py::handle value, const char* arg);

// A new list of (d1, d2) float tuples.
py::list points_to_list(std::span<const calibration::Point> points);

}  // namespace velquist::python
