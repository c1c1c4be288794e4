#pragma once
// One-call calibration: peaks → rings (as ellipses) → ring identity →
// starting geometry → robust refinement, with no seed or geometry hint.
//
// Routes: 'radial' (ring centre plus radial bands of the peaks), 'ransac'
// (RANSAC ellipse detection), 'grid' (grid search, no ellipses) and 'auto'
// (the two ellipse routes side by side on the pool, the grid search when
// both fail; the geometry explaining most peaks wins). Every route ends the
// same way: the geometry explaining most peaks is re-assigned and refined
// on every peak, and a geometry explaining fewer than half of them, or one
// outside the physical range, is refused rather than returned.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "calibration/consensus.hpp"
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
  // Refuse a geometry the peaks do not pin down to the tolerance
  // (beyond_tolerance in consensus.hpp). A caller that goes on to measure
  // the rings more precisely takes it and judges the final geometry itself.
  bool refuse_beyond_tolerance = true;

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

  // Beyond the fields above: how much of the peak set the geometry
  // explains (within explain_tolerance_px of a ring), the statistical
  // uncertainty of the free parameters, and the route that produced it
  // ("radial", "ransac" or "grid").
  std::size_t n_peaks_explained = 0;
  double share_explained = 0.0;
  double kappa = 0.0;  // share beyond chance (Explained::kappa)
  Uncertainty uncertainty;
  std::string route;
  // Why the geometry is not pinned down to its tolerance; empty when it is
  // (only ever set with refuse_beyond_tolerance off).
  std::string beyond_tolerance;
};

// Throws InvalidValue with the no-ellipses, not-confident or
// "refinement failed: ..." message of the route that decides, or a
// "degenerate peak set: ..." message for too few distinct or collinear peaks.
AutoResult auto_calibrate(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                          double wavelength_m, double pixel1, double pixel2,
                          const AutoSettings& settings);

}  // namespace velquist::calibration
