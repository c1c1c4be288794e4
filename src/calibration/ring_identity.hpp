#pragma once
// Labelling of detected ellipses with calibrant rings by the size-ratio
// invariant r_k / r_0 = tan(2θ_k) / tan(2θ_0), which holds at any distance for
// a detector perpendicular to the beam.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/ellipse.hpp"

namespace velquist::calibration {

struct RingIdSettings {
  double ratio_tolerance = 0.02;  // relative, on size ratios and distance spread
  std::size_t max_anchor_ring = 8;
  std::size_t min_matches = 3;
};

struct RingIdResult {
  std::vector<std::optional<std::size_t>> ring_index;  // per ellipse
  std::optional<std::size_t> anchor_ring;              // ring of ellipse 0
  std::size_t n_matched = 0;
  bool confident = false;

  // "RingIdResult(n_matched=5, confident=true, anchor_ring=Some(0))".
  std::string repr() const;
};

// `ellipses` must be sorted by semi_major, ascending (only semi_major is
// used); `d_spacings` in ring order (Å); wavelength in metres.
RingIdResult identify_rings(std::span<const EllipseFit> ellipses, std::span<const double> d_spacings,
                            double wavelength_m, const RingIdSettings& settings);

// Every distinct qualifying hypothesis (spread within tolerance, at least
// max(min_matches, 1) matches), most matches first, then smallest spread;
// at most max_count of them. Unlike identify_rings, each ring matches within
// the ratio tolerance or a share of the relative gap to its nearest
// neighbouring ring, whichever is smaller, so that crowded rings far out
// cannot stand for one another. The first is not necessarily identify_rings'
// choice, which takes the smallest spread.
std::vector<RingIdResult> ring_hypotheses(std::span<const EllipseFit> ellipses,
                                          std::span<const double> d_spacings, double wavelength_m,
                                          const RingIdSettings& settings, std::size_t max_count);

}  // namespace velquist::calibration
