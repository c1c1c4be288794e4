#pragma once
// Grid search for a starting geometry: no ellipses needed. Candidate
// geometries on a coarse grid (distance, rot1, rot2, PONI around the peak
// centroid) are scored by how many peaks fall on calibrant rings; the best
// few are refined with automatic ring assignment and the smallest residual
// wins.
#include <cstddef>
#include <span>
#include <vector>

#include "calibration/point.hpp"
#include "calibration/refinement.hpp"

namespace velquist::calibration {

struct GridSettings {
  double distance_min = 0.05;          // metres
  double distance_max = 0.6;           // metres
  std::size_t distance_steps = 14;     // geometric spacing
  double rot_max_deg = 60.0;           // tilt range ± for rot1 and rot2
  std::size_t rot_steps = 13;
  double poni_search_radius_px = 200.0;
  std::size_t poni_steps = 5;
  double tolerance_rad = 8.0e-3;       // a peak matches a ring closer than this
  std::size_t max_peaks = 400;         // peaks used for scoring
  std::size_t max_ring_index = 12;     // rings used for scoring
  std::size_t top_k = 8;               // candidates refined
};

// rot3 is 0 throughout the grid search.
struct GridCandidate {
  double distance = 0.0;
  double poni1 = 0.0;
  double poni2 = 0.0;
  double rot1 = 0.0;
  double rot2 = 0.0;
};

struct ScoredCandidate {
  GridCandidate candidate;
  std::size_t rings_hit = 0;
  std::size_t peaks_matched = 0;
};

// The candidate list, distance outermost, then rot1, rot2, PONI offset along
// d1, along d2. Empty when there are no peaks.
std::vector<GridCandidate> grid_candidates(std::span<const Point> peaks, double pixel1,
                                           double pixel2, const GridSettings& settings);

// The scoring subset: all peaks up to max_peaks, else every s-th peak from
// the first, s = ceil(n / max_peaks).
std::vector<Point> scoring_peaks(std::span<const Point> peaks, std::size_t max_peaks);

// Scores of every candidate, in candidate order, computed on the pool; the
// same for any number of threads. `ring_tth` holds the scoring rings' 2θ.
std::vector<ScoredCandidate> score_candidates(const std::vector<GridCandidate>& candidates,
                                              std::span<const Point> peaks,
                                              const std::vector<double>& ring_tth, double pixel1,
                                              double pixel2, double tolerance_rad);

struct GridOutcome {
  CalibrationResult result;
  std::size_t n_starts = 0;           // starts refined
  std::size_t peaks_matched = 0;      // of the winning start
  GridCandidate start;                // the winning start
};

// Steps 1 to 10 of the search: the ranked starts that would be refined (at
// most max(top_k, 1), each with a positive peak count). Throws the
// no-ellipses failure for no peaks and the not-confident failure when no
// ring can score or no candidate matches a peak.
std::vector<ScoredCandidate> grid_starts(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                                         double wavelength_m, double pixel1, double pixel2,
                                         const GridSettings& settings);

// The whole search. `refine_base` gives the loss, max_iter, tol and fix flags
// of the refinements; auto-assignment is switched on with
// assign_tol = max(tolerance_rad, 0.005). Throws InvalidValue with the
// no-ellipses message for no peaks and the not-confident message when no
// ring can score or no start refines.
GridOutcome grid_search(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                        double wavelength_m, double pixel1, double pixel2,
                        const GridSettings& settings, const RefineSettings& refine_base);

}  // namespace velquist::calibration
