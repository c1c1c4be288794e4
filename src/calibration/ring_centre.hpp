#pragma once
// Common centre of concentric rings from an unlabelled peak cloud: circles
// through random peak triples, scored by how sharply the peak distances from
// the candidate centre cluster into narrow radial bands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "calibration/point.hpp"
#include "calibration/random.hpp"

namespace velquist::calibration {

struct RingCenterSettings {
  std::size_t max_trials = 500;      // triples drawn, degenerate ones included
  double radial_bin_width = 4.0;     // pixels
  std::size_t top_k_bins = 10;       // score = sum of the K tallest bins
  double max_radius_px = 5000.0;     // distances and centre coordinates limit
  std::uint64_t rng_seed = kRingCenterDefaultSeed;
};

struct RingCenterEstimate {
  Point center;
  std::uint64_t score = 0;
  std::size_t n_scored_trials = 0;
};

// Nothing with fewer than 3 peaks, no trials, or no valid trial.
std::optional<RingCenterEstimate> estimate_ring_center(std::span<const Point> peaks,
                                                       const RingCenterSettings& settings);

// How sharply the peaks' distances from `centre` gather into rings: the
// histogram of distances (bins of `bin_px`) less its running mean over
// kSharpnessMeanBins bins, squared and summed, per peak. The running mean
// takes out the slow rise and fall of the peak count with distance, which
// would otherwise favour any centre in the middle of the peak cloud.
double ring_sharpness(std::span<const Point> peaks, Point centre, double bin_px);

// The centre of sharpest rings, by a coarse-to-fine lattice search over the
// peaks' bounding box widened by its own size on every side (so that a beam
// well off the detector is found). Unlike circles through peak triples it
// needs no three peaks of one ring: with dozens of rings and a few sparse,
// scattered peaks on each, triples from one ring are too rare to draw.
// Nothing with fewer than 3 peaks or non-finite ones.
std::optional<Point> sharpest_ring_centre(std::span<const Point> peaks);

}  // namespace velquist::calibration
