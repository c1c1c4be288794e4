#pragma once
// One-call calibration: peaks → rings (as ellipses) → ring identity →
// starting geometry → robust refinement, with no seed or geometry hint.
//
// Routes: 'radial' (ring centre plus radial bands of the peaks), 'ransac'
// (RANSAC ellipse detection), 'grid' (grid search, no ellipses) and 'auto'
// (the three side by side on the pool; the smallest residual wins).
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "calibration/ellipse.hpp"
#include "calibration/grid_search.hpp"
#include "calibration/point.hpp"
#include "calibration/refinement.hpp"

namespace velquist::calibration {

enum class AutoMethod { Radial, Ransac, Grid, Auto };

// From an already lower-cased name. Throws InvalidValue
// "unknown method '<name>'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'".
AutoMethod auto_method_from_name(const std::string& lowered);

struct AutoSettings {
  AutoMethod method = AutoMethod::Radial;
  RansacSettings ransac = default_ransac();     // the axis-ratio test is always on here
  double ratio_tolerance = 0.03;
  std::size_t min_matches = 3;
  double center_consistency_px = 30.0;
  GridSettings grid;
  FixFlags fixed = default_fix_flags();
  double huber_c = 2.0e-3;  // radians of 2θ
  std::size_t max_iter = 200;
  double tol = 1e-9;

  static RansacSettings default_ransac() {
    RansacSettings r;
    r.max_axis_ratio = 1.2;
    return r;
  }
};

struct AutoResult {
  CalibrationResult refined;
  std::size_t n_detected_ellipses = 0;    // grid: starts refined
  std::size_t n_identified_ellipses = 0;  // grid: peaks matched by the winning start
  double bootstrap_distance = 0.0;        // metres
  double bootstrap_center1_m = 0.0;       // grid: the winning start's poni1
  double bootstrap_center2_m = 0.0;
};

// Throws InvalidValue with the no-ellipses, not-confident or
// "refinement failed: ..." message of the route that decides.
AutoResult auto_calibrate(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                          double wavelength_m, double pixel1, double pixel2,
                          const AutoSettings& settings);

}  // namespace velquist::calibration
