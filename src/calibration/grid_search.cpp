/*
 * Finds a starting geometry by brute force, with no ellipses needed. grid_candidates lays a grid
 * of distances, two tilts and PONI offsets around the peak centroid. score_candidates counts, on
 * the pool, the rings each candidate hits and the peaks it matches on a thinned peak subset.
 * grid_starts ranks the candidates and keeps the best few. grid_search refines those starts in
 * parallel with automatic ring assignment and keeps the one with the smallest rms residual.
 */
#include "calibration/grid_search.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <optional>

#include "calibration/calibrant.hpp"
#include "calibration/peak_angle.hpp"
#include "calibration/pipeline_errors.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace velquist::calibration {

namespace {

// Floor on the ring-assignment tolerance handed to the refinement.
constexpr double kMinAssignTol = 0.005;
// Candidates per pool task: each costs peaks × rings work, a few µs at least.
constexpr std::size_t kScoreGrain = 64;

// n evenly spaced values including both ends; n of 0 or 1 gives a alone. The default tilts, ±60°
// in 13 steps, are 10° apart.
std::vector<double> linspace(double a, double b, std::size_t n) {
  if (n <= 1) return {a};
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = a + static_cast<double>(i) * (b - a) / static_cast<double>(n - 1);
  return v;
}

// Geometric spacing with ratio b: the default 0.05 to 0.6 m in 14 steps gives b = 12^(1/13) ≈
// 1.21, so 0.05, 0.0605, … up to 0.6.
std::vector<double> distances(const GridSettings& s) {
  if (s.distance_steps < 2) return {s.distance_min};
  const double b = std::pow(s.distance_max / s.distance_min, 1.0 / static_cast<double>(s.distance_steps - 1));
  std::vector<double> v(s.distance_steps);
  for (std::size_t k = 0; k < s.distance_steps; ++k) v[k] = s.distance_min * std::pow(b, static_cast<int>(k));
  return v;
}

// Score of one candidate. Runs in the hot loop of the grid search (candidates
// × peaks × rings): measure before changing.
ScoredCandidate score_one(const GridCandidate& c, std::span<const Point> peaks,
                          const std::vector<double>& ring_tth, double pixel1, double pixel2,
                          double tolerance_rad, std::vector<char>& hit) {
  // rot3 stays 0 throughout the grid.
  const poni::PoniParams g{.pixel1 = pixel1, .pixel2 = pixel2, .distance = c.distance, .poni1 = c.poni1,
                           .poni2 = c.poni2, .rot1 = c.rot1, .rot2 = c.rot2};
  const geometry::Rotation rot(g);
  // hit is reused for every candidate in a block and must be cleared for each one.
  std::fill(hit.begin(), hit.end(), 0);
  ScoredCandidate out{c, 0, 0};
  for (const Point& pk : peaks) {
    const double tth = peak_two_theta(rot, g, pk);
    std::size_t best = ring_tth.size();
    // Starting at the tolerance with a strict comparison, a peak exactly at the tolerance matches
    // nothing. The nearest ring wins, and on ties the lower index is kept.
    double best_diff = tolerance_rad;
    for (std::size_t k = 0; k < ring_tth.size(); ++k) {
      const double diff = std::fabs(tth - ring_tth[k]);
      if (diff < best_diff) {
        best_diff = diff;
        best = k;
      }
    }
    // best equal to the ring count means no ring lay within tolerance.
    if (best < ring_tth.size()) {
      ++out.peaks_matched;
      // rings_hit counts distinct rings; peaks_matched counts every matching peak.
      if (!hit[best]) {
        hit[best] = 1;
        ++out.rings_hit;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<GridCandidate> grid_candidates(std::span<const Point> peaks, double pixel1,
                                           double pixel2, const GridSettings& s) {
  // No peaks give no candidates, which also keeps the mean from dividing by zero.
  if (peaks.empty()) return {};
  double sum1 = 0.0, sum2 = 0.0;
  for (const Point& p : peaks) {
    sum1 += p.d1;
    sum2 += p.d2;
  }
  const double m1 = sum1 / static_cast<double>(peaks.size());
  const double m2 = sum2 / static_cast<double>(peaks.size());
  const double rot_max = s.rot_max_deg * (std::numbers::pi / 180.0);
  const std::vector<double> dist = distances(s);
  const std::vector<double> tilts = linspace(-rot_max, rot_max, s.rot_steps);
  const std::vector<double> offsets = linspace(-s.poni_search_radius_px, s.poni_search_radius_px, s.poni_steps);
  std::vector<GridCandidate> out;
  // With the defaults this is 14 × 13 × 13 × 5 × 5 = 59150 candidates.
  out.reserve(dist.size() * tilts.size() * tilts.size() * offsets.size() * offsets.size());
  for (double d : dist) {
    for (double r1 : tilts) {
      for (double r2 : tilts) {
        for (double u : offsets) {
          for (double v : offsets) {
            // PONI in metres from pixel index plus offset plus half a pixel: m1 = 500, u = −200
            // and pixel1 = 1e-4 give 0.03005 m.
            out.push_back({d, pixel1 * (0.5 + (m1 + u)), pixel2 * (0.5 + (m2 + v)), r1, r2});
          }
        }
      }
    }
  }
  return out;
}

std::vector<Point> scoring_peaks(std::span<const Point> peaks, std::size_t max_peaks) {
  const std::size_t n = peaks.size();
  if (n <= max_peaks) return {peaks.begin(), peaks.end()};
  // ceil(n / max_peaks); a cap of 0 leaves the first peak only.
  const std::size_t step = max_peaks == 0 ? n : (n + max_peaks - 1) / max_peaks;
  std::vector<Point> out;
  for (std::size_t i = 0; i < n; i += step) out.push_back(peaks[i]);
  return out;
}

std::vector<ScoredCandidate> score_candidates(const std::vector<GridCandidate>& candidates,
                                              std::span<const Point> peaks,
                                              const std::vector<double>& ring_tth, double pixel1,
                                              double pixel2, double tolerance_rad) {
  std::vector<ScoredCandidate> out(candidates.size());
  // Each block owns its hit buffer and writes only its own slots of out, so the result is
  // independent of scheduling.
  core::parallel_for_blocks(candidates.size(), kScoreGrain, [&](std::size_t b, std::size_t e) {
    std::vector<char> hit(ring_tth.size());
    for (std::size_t i = b; i < e; ++i) {
      out[i] = score_one(candidates[i], peaks, ring_tth, pixel1, pixel2, tolerance_rad, hit);
    }
  });
  return out;
}

std::vector<ScoredCandidate> grid_starts(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                                         double wavelength_m, double pixel1, double pixel2,
                                         const GridSettings& settings) {
  if (peaks.empty()) throw InvalidValue(kNoEllipsesMessage);

  std::vector<double> ring_tth;
  // Only the first max_ring_index d-spacings score, and a ring with no 2θ is dropped. ring_tth
  // indices therefore need not match d_spacings, which only matters for counting.
  const std::size_t n_scoring = std::min(settings.max_ring_index, d_spacings.size());
  for (std::size_t k = 0; k < n_scoring; ++k) {
    if (auto a = ring_two_theta(wavelength_m, d_spacings[k])) ring_tth.push_back(*a);
  }
  if (ring_tth.empty()) throw InvalidValue(kNotConfidentMessage);

  const std::vector<Point> scoring = scoring_peaks(peaks, settings.max_peaks);
  std::vector<ScoredCandidate> ranked =
      score_candidates(grid_candidates(peaks, pixel1, pixel2, settings), scoring, ring_tth, pixel1,
                       pixel2, settings.tolerance_rad);
  // The stable sort keeps grid order among equal scores, so the ranking is deterministic.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (a.rings_hit != b.rings_hit) return a.rings_hit > b.rings_hit;
    return a.peaks_matched > b.peaks_matched;
  });
  std::vector<ScoredCandidate> starts;
  // A top_k of 0 still yields one start.
  const std::size_t max_starts = std::max<std::size_t>(settings.top_k, 1);
  for (const ScoredCandidate& c : ranked) {
    if (starts.size() == max_starts) break;
    // A candidate with no matched peak also has no ring hit and sorts last, so skipping it only
    // trims the tail.
    if (c.peaks_matched > 0) starts.push_back(c);
  }
  if (starts.empty()) throw InvalidValue(kNotConfidentMessage);
  return starts;
}

GridOutcome grid_search(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                        double wavelength_m, double pixel1, double pixel2,
                        const GridSettings& settings, const RefineSettings& refine_base) {
  const std::vector<ScoredCandidate> starts =
      grid_starts(peaks, d_spacings, wavelength_m, pixel1, pixel2, settings);

  ControlPoints points;
  // Every peak, not just the scoring subset, enters unassigned, so the refinement assigns the
  // rings.
  for (const Point& p : peaks) points.add(p.d1, p.d2, std::nullopt);
  RefineSettings rs = refine_base;
  rs.auto_assign = true;
  rs.assign_tol = std::max(settings.tolerance_rad, kMinAssignTol);

  // The starts are independent, so they are refined side by side; the
  // winner is chosen afterwards in start order, as if refined one by one.
  std::vector<std::optional<CalibrationResult>> refined(starts.size());
  // A grain of 1 lets each start be refined as its own task.
  core::parallel_for_blocks(starts.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      poni::PoniParams g;
      g.pixel1 = pixel1;
      g.pixel2 = pixel2;
      g.distance = starts[i].candidate.distance;
      g.poni1 = starts[i].candidate.poni1;
      g.poni2 = starts[i].candidate.poni2;
      g.rot1 = starts[i].candidate.rot1;
      g.rot2 = starts[i].candidate.rot2;
      g.rot3 = 0.0;
      g.wavelength = wavelength_m;
      try {
        refined[i] = refine(g, points, d_spacings, rs);
      } catch (const Error&) {
        // A start that cannot be refined is skipped.
      }
    }
  });

  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < refined.size(); ++i) {
    if (!refined[i]) continue;
    // The strict comparison keeps the earliest start among equal residuals.
    if (!best || refined[i]->rms_rad < refined[*best]->rms_rad) best = i;
  }
  if (!best) throw InvalidValue(kNotConfidentMessage);
  // n_starts counts every start tried, including those that failed to refine.
  return GridOutcome{std::move(*refined[*best]), starts.size(), starts[*best].peaks_matched,
                     starts[*best].candidate};
}

}  // namespace velquist::calibration
