#include "calibration/ring_centre.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/stop.hpp"

namespace velquist::calibration {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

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

namespace {

// Running mean of the histogram over this many bins (odd).
constexpr std::size_t kSharpnessMeanBins = 9;
// Lattice of the first level: this many steps across the widest side of the
// peaks' box; each later level searches ±kLevelReach steps of the previous
// best at a quarter of its step, down to a fraction of a pixel.
constexpr double kFirstLevelSteps = 40.0;
constexpr double kLevelReach = 2.0;
constexpr double kLevelShrink = 4.0;
constexpr int kLevels = 6;
// Bins of half a lattice step (a centre one step off smears a ring over
// about that much), never below the finest useful width.
constexpr double kFinestBinPx = 2.0;
// The coarse levels need only a sample of the peaks.
constexpr std::size_t kCoarsePeaks = 2000;

}  // namespace

double ring_sharpness(std::span<const Point> peaks, Point centre, double bin_px) {
  if (peaks.empty() || !(bin_px > 0.0)) return 0.0;
  std::vector<double> r;
  r.reserve(peaks.size());
  double far = 0.0;
  for (const Point& p : peaks) {
    const double rho = std::hypot(p.d1 - centre.d1, p.d2 - centre.d2);
    if (!std::isfinite(rho)) continue;
    r.push_back(rho);
    far = std::max(far, rho);
  }
  const auto n_bins = static_cast<std::size_t>(far / bin_px) + 1;
  std::vector<double> h(n_bins, 0.0);
  for (const double rho : r) h[std::min(n_bins - 1, static_cast<std::size_t>(rho / bin_px))] += 1.0;
  // Running sums for the mean; bins beyond either end count as empty.
  std::vector<double> sum(n_bins + 1, 0.0);
  for (std::size_t j = 0; j < n_bins; ++j) sum[j + 1] = sum[j] + h[j];
  constexpr std::size_t half = kSharpnessMeanBins / 2;
  double score = 0.0;
  for (std::size_t j = 0; j < n_bins; ++j) {
    const std::size_t lo = j >= half ? j - half : 0, hi = std::min(n_bins, j + half + 1);
    const double mean = (sum[hi] - sum[lo]) / static_cast<double>(kSharpnessMeanBins);
    score += (h[j] - mean) * (h[j] - mean);
  }
  return score / static_cast<double>(peaks.size());
}

std::optional<Point> sharpest_ring_centre(std::span<const Point> peaks) {
  if (peaks.size() < 3) return std::nullopt;
  double lo1 = kInfinity, hi1 = -kInfinity, lo2 = kInfinity, hi2 = -kInfinity;
  for (const Point& p : peaks) {
    if (!std::isfinite(p.d1) || !std::isfinite(p.d2)) return std::nullopt;
    lo1 = std::min(lo1, p.d1), hi1 = std::max(hi1, p.d1);
    lo2 = std::min(lo2, p.d2), hi2 = std::max(hi2, p.d2);
  }
  const double extent = std::max(hi1 - lo1, hi2 - lo2);
  if (!(extent > 0.0)) return std::nullopt;
  std::vector<Point> coarse;
  const std::size_t every = (peaks.size() + kCoarsePeaks - 1) / kCoarsePeaks;
  for (std::size_t i = 0; i < peaks.size(); i += every) coarse.push_back(peaks[i]);

  double step = extent / kFirstLevelSteps;
  Point best{0.5 * (lo1 + hi1), 0.5 * (lo2 + hi2)};
  // First level: the box widened by its extent on every side.
  double from1 = lo1 - extent, to1 = hi1 + extent, from2 = lo2 - extent, to2 = hi2 + extent;
  for (int level = 0; level < kLevels; ++level) {
    core::throw_if_stopped();
    const double bin = std::max(kFinestBinPx, 0.5 * step);
    const std::span<const Point> used = bin > kFinestBinPx ? std::span<const Point>(coarse) : peaks;
    const auto n1 = static_cast<long>(std::floor((to1 - from1) / step));
    const auto n2 = static_cast<long>(std::floor((to2 - from2) / step));
    double best_score = -1.0;
    for (long i = 0; i <= n1; ++i) {
      for (long j = 0; j <= n2; ++j) {
        const Point c{from1 + static_cast<double>(i) * step, from2 + static_cast<double>(j) * step};
        const double sc = ring_sharpness(used, c, bin);
        if (sc > best_score) best_score = sc, best = c;
      }
    }
    const double reach = kLevelReach * step;
    from1 = best.d1 - reach, to1 = best.d1 + reach, from2 = best.d2 - reach, to2 = best.d2 + reach;
    step /= kLevelShrink;
  }
  return best;
}

}  // namespace velquist::calibration
