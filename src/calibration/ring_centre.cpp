#include "calibration/ring_centre.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/stop.hpp"

namespace velquist::calibration {

namespace {

// Float to unsigned count the saturating way: NaN and negatives give 0.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Sum of the k largest of `counts` (all of them when k ≥ their number).
std::uint64_t top_k_sum(std::vector<std::uint64_t>& counts, std::size_t k) {
  if (k < counts.size()) {
    std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k), counts.end(),
                     std::greater<>());
    counts.resize(k);
  }
  std::uint64_t sum = 0;
  for (const auto c : counts) sum += c;
  return sum;
}

// Score of one candidate centre: the sum of the K tallest bins of the
// histogram of peak distances. Bins that no peak reaches hold zero and add
// nothing to that sum, so only the occupied bins are counted; this keeps a
// tiny bin width (astronomically many bins) cheap.
class RadialScore {
 public:
  RadialScore(const RingCenterSettings& s, std::size_t n_peaks)
      : s_(s), n_bins_(saturating_u64(std::ceil(s.max_radius_px / s.radial_bin_width))) {
    // A dense histogram when it is not much larger than the peak list.
    dense_ = n_bins_ <= std::max<std::uint64_t>(std::uint64_t{1} << 16, 8 * std::uint64_t(n_peaks));
    if (dense_) dense_counts_.resize(static_cast<std::size_t>(n_bins_));
  }

  std::uint64_t operator()(std::span<const Point> peaks, double xc, double yc) {
    occupied_.clear();
    if (dense_) std::fill(dense_counts_.begin(), dense_counts_.end(), 0);
    for (const Point& p : peaks) {
      const double dx = p.d1 - xc, dy = p.d2 - yc;
      const double rho = std::sqrt(dx * dx + dy * dy);
      if (!(rho < s_.max_radius_px) || !std::isfinite(rho)) continue;
      const std::uint64_t bin = saturating_u64(std::floor(rho / s_.radial_bin_width));
      if (bin >= n_bins_) continue;
      if (dense_) {
        ++dense_counts_[static_cast<std::size_t>(bin)];
      } else {
        occupied_.push_back(bin);
      }
    }
    counts_.clear();
    if (dense_) {
      for (const auto c : dense_counts_) {
        if (c) counts_.push_back(c);
      }
    } else {
      std::sort(occupied_.begin(), occupied_.end());
      for (std::size_t i = 0; i < occupied_.size();) {
        std::size_t j = i;
        while (j < occupied_.size() && occupied_[j] == occupied_[i]) ++j;
        counts_.push_back(j - i);
        i = j;
      }
    }
    return top_k_sum(counts_, s_.top_k_bins);
  }

 private:
  const RingCenterSettings& s_;
  std::uint64_t n_bins_;
  bool dense_;
  std::vector<std::uint64_t> dense_counts_, occupied_, counts_;
};

}  // namespace

std::optional<RingCenterEstimate> estimate_ring_center(std::span<const Point> peaks,
                                                       const RingCenterSettings& s) {
  const std::size_t n = peaks.size();
  if (n < 3 || s.max_trials == 0) return std::nullopt;
  SplitMix64 rng(s.rng_seed);
  RadialScore score(s, n);
  std::optional<RingCenterEstimate> best;
  std::size_t scored = 0;
  for (std::size_t trial = 0; trial < s.max_trials; ++trial) {
    core::throw_if_stopped();
    const std::size_t i = rng.index(n);
    std::size_t j = rng.index(n);
    while (j == i) j = rng.index(n);
    std::size_t k = rng.index(n);
    while (k == i || k == j) k = rng.index(n);
    const Point p1 = peaks[i], p2 = peaks[j], p3 = peaks[k];

    // Circle through three points: intersection of two perpendicular bisectors.
    const double a1 = 2.0 * (p1.d1 - p2.d1), b1 = 2.0 * (p1.d2 - p2.d2);
    const double c1 = (p1.d1 * p1.d1 + p1.d2 * p1.d2) - (p2.d1 * p2.d1 + p2.d2 * p2.d2);
    const double a2 = 2.0 * (p2.d1 - p3.d1), b2 = 2.0 * (p2.d2 - p3.d2);
    const double c2 = (p2.d1 * p2.d1 + p2.d2 * p2.d2) - (p3.d1 * p3.d1 + p3.d2 * p3.d2);
    const double det = a1 * b2 - a2 * b1;
    if (!(std::fabs(det) >= 1e-12)) continue;  // collinear
    const double xc = (c1 * b2 - c2 * b1) / det;
    const double yc = (a1 * c2 - a2 * c1) / det;
    const double dx = p1.d1 - xc, dy = p1.d2 - yc;
    if (!std::isfinite(std::sqrt(dx * dx + dy * dy))) continue;
    if (std::fabs(xc) > s.max_radius_px || std::fabs(yc) > s.max_radius_px) continue;

    const std::uint64_t value = score(peaks, xc, yc);
    ++scored;
    if (!best || value > best->score) best = RingCenterEstimate{{xc, yc}, value, 0};
  }
  if (best) best->n_scored_trials = scored;
  return best;
}

}  // namespace velquist::calibration
