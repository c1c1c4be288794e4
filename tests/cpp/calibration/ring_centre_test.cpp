/*
 * Tests the search for the common centre of powder rings among peak positions.
 * estimate_ring_center must return the exact centre of concentric synthetic circles, return
 * nothing for two, collinear, trial-less or out-of-radius inputs, and report a score that equals a
 * direct recount of its radial histogram. sharpest_ring_centre must place the centre of many
 * sparse, scattered rings even off the image, and refuse inputs without three finite distinct
 * peaks. The generators circles and sparse_arcs feed the tests, and reference_score recomputes the
 * score independently of the estimator.
 */
#include "calibration/ring_centre.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "calibration/random.hpp"

namespace velquist::calibration {
namespace {

// Points are spaced evenly on each radius; the phase 0.37·r shifts each ring's starting angle by
// an amount that depends on its radius.
std::vector<Point> circles(double x0, double y0, std::initializer_list<double> radii, int per_ring) {
  std::vector<Point> pts;
  for (const double r : radii) {
    for (int i = 0; i < per_ring; ++i) {
      const double t = 2.0 * M_PI * (i + 0.37 * r) / per_ring;
      pts.push_back({x0 + r * std::cos(t), y0 + r * std::sin(t)});
    }
  }
  return pts;
}

TEST(RingCenter, ConcentricCirclesGiveTheirCentre) {
  const auto pts = circles(1000, 1000, {200, 400}, 40);
  const auto est = estimate_ring_center(pts, RingCenterSettings{});
  ASSERT_TRUE(est);
  EXPECT_NEAR(est->center.d1, 1000.0, 1e-9);  // circle through three exact points, rounding only
  EXPECT_NEAR(est->center.d2, 1000.0, 1e-9);
  EXPECT_EQ(est->score, 80u);  // two bins hold every peak
  // A second run with the same default settings, and so the same seed, must land on the identical
  // centre.
  const auto again = estimate_ring_center(pts, RingCenterSettings{});
  EXPECT_EQ(again->center, est->center);
}

struct NoneCase {
  const char* name;
  std::vector<Point> peaks;
  std::size_t max_trials;
  double max_radius_px;
};

class RingCenterNone : public ::testing::TestWithParam<NoneCase> {};

TEST_P(RingCenterNone, GivesNothing) {
  RingCenterSettings s;
  s.max_trials = GetParam().max_trials;
  s.max_radius_px = GetParam().max_radius_px;
  // Three seeds must all fail, so the outcome does not depend on which triples happen to be drawn.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    s.rng_seed = seed;
    EXPECT_FALSE(estimate_ring_center(GetParam().peaks, s)) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Radial, RingCenterNone,
    ::testing::Values(NoneCase{"two_peaks", {{0, 0}, {10, 10}}, 500, 5000.0},
                      NoneCase{"collinear", {{0, 0}, {1, 2}, {2, 4}}, 500, 5000.0},
                      NoneCase{"no_trials", circles(100, 100, {50}, 10), 0, 5000.0},
                      // Every exact centre (100, 100) lies beyond a 50 px limit.
                      NoneCase{"centre_beyond_limit", circles(100, 100, {30}, 10), 500, 50.0}),
    [](const auto& i) { return std::string(i.param.name); });

// The score of a centre, counted directly from its definition.
std::uint64_t reference_score(const std::vector<Point>& pts, Point c, const RingCenterSettings& s) {
  // Bins cover [0, max_radius) only: with 5000 px and width 1000 this gives ceil(5) = 5 bins, as
  // in top_k_above_bin_count.
  const auto n_bins = static_cast<std::uint64_t>(std::ceil(s.max_radius_px / s.radial_bin_width));
  // A map stores occupied bins only, so the tiny_bins case (5e9 bins) costs no memory here either.
  std::map<std::uint64_t, std::uint64_t> bins;
  for (const Point& p : pts) {
    const double dx = p.d1 - c.d1, dy = p.d2 - c.d2;
    const double rho = std::sqrt(dx * dx + dy * dy);
    // Written as a negation so that a NaN distance is dropped as well.
    if (!(rho < s.max_radius_px)) continue;
    const auto bin = static_cast<std::uint64_t>(std::floor(rho / s.radial_bin_width));
    if (bin < n_bins) ++bins[bin];
  }
  std::vector<std::uint64_t> counts;
  for (const auto& [bin, count] : bins) counts.push_back(count);
  std::sort(counts.begin(), counts.end(), std::greater<>());
  // Only the top_k tallest bins are summed; when top_k reaches the bin count or the number of
  // occupied bins, every occupied bin counts.
  if (s.top_k_bins < n_bins && s.top_k_bins < counts.size()) counts.resize(s.top_k_bins);
  std::uint64_t sum = 0;
  for (const auto c : counts) sum += c;
  return sum;
}

struct ScoreCase {
  const char* name;
  double bin_width;
  std::size_t top_k;
};

class RingCenterScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(RingCenterScore, IsTheSumOfTheTallestBins) {
  // Noisy rings, so that candidate centres differ and bins hold unequal counts.
  std::vector<Point> pts = circles(300, 350, {60, 100, 150}, 30);
  // Deterministic radial-ish jitter of up to 0.3 px on d1, so triples give differing centres.
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i].d1 += 0.3 * std::sin(7.0 * i);
  RingCenterSettings s;
  s.radial_bin_width = GetParam().bin_width;
  s.top_k_bins = GetParam().top_k;
  const auto est = estimate_ring_center(pts, s);
  ASSERT_TRUE(est);
  // The estimator's score must match the recount at the centre it returned, for every bin width
  // and top_k.
  EXPECT_EQ(est->score, reference_score(pts, est->center, s));
  EXPECT_GT(est->n_scored_trials, 0u);
  // The count of scored trials stays positive and never exceeds the 500-trial budget.
  EXPECT_LE(est->n_scored_trials, 500u);
}

INSTANTIATE_TEST_SUITE_P(
    Radial, RingCenterScore,
    ::testing::Values(ScoreCase{"defaults", 4.0, 10},
                      ScoreCase{"top_k_above_bin_count", 1000.0, 100},  // 5 bins: every peak counts
                      ScoreCase{"tiny_bins", 1e-6, 3},                   // 5e9 bins, never allocated
                      ScoreCase{"top_one", 2.0, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// Sparse peaks on many rings about a centre off the image, scattered
// radially by up to ±`scatter` px: a few peaks per ring, so that triples of
// one ring are rare.
std::vector<Point> sparse_arcs(double x0, double y0, double scatter) {
  std::vector<Point> pts;
  // The fixed seed makes the peak set the same on every run.
  SplitMix64 rng(11);
  // 41 rings from 600 to 2400 px, 45 px apart, with 40 random angles each; only peaks inside a
  // 2048 × 2048 frame are kept.
  for (double r = 600.0; r <= 2400.0; r += 45.0) {
    for (int i = 0; i < 40; ++i) {
      const double t = 2.0 * M_PI * static_cast<double>(rng.index(1000000)) / 1e6;
      // The radial offset scales a value spanning about [-1, 1] by scatter.
      const double dr = scatter * (2.0 * static_cast<double>(rng.index(1000001)) / 1e6 - 1.0);
      const Point p{x0 + (r + dr) * std::cos(t), y0 + (r + dr) * std::sin(t)};
      if (p.d1 >= 0.0 && p.d2 >= 0.0 && p.d1 < 2048.0 && p.d2 < 2048.0) pts.push_back(p);
    }
  }
  return pts;
}

struct SharpCase {
  const char* name;
  double x0, y0, scatter;
};

class SharpestCentre : public ::testing::TestWithParam<SharpCase> {};

TEST_P(SharpestCentre, FindsTheCentreOfManySparseRings) {
  const SharpCase& c = GetParam();
  const auto pts = sparse_arcs(c.x0, c.y0, c.scatter);
  const auto found = sharpest_ring_centre(pts);
  ASSERT_TRUE(found);
  // Within a tenth of the ring spacing (arcs seen from a corner fix the
  // centre's distance less well than its direction).
  EXPECT_NEAR(found->d1, c.x0, 4.5);
  EXPECT_NEAR(found->d2, c.y0, 4.5);
  // Sharper about the centre than a ring spacing away from it.
  EXPECT_GT(ring_sharpness(pts, {c.x0, c.y0}, 2.0), ring_sharpness(pts, {c.x0 + 45.0, c.y0}, 2.0));
}

INSTANTIATE_TEST_SUITE_P(RingCenter, SharpestCentre,
                         ::testing::Values(SharpCase{"OnTheImage", 1030.0, 990.0, 1.0},
                                           SharpCase{"OffTheImage", -300.0, 1000.0, 2.0},
                                           SharpCase{"OffACorner", -250.0, -280.0, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RingCenter, SharpestCentreNeedsThreeFinitePeaks) {
  // Two peaks cannot define a circle.
  EXPECT_FALSE(sharpest_ring_centre(std::vector<Point>{{1.0, 2.0}, {3.0, 4.0}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN peak leaves only two finite ones.
  EXPECT_FALSE(sharpest_ring_centre(std::vector<Point>{{1.0, 2.0}, {3.0, 4.0}, {nan, 5.0}}));
  // Three coincident peaks give no distinct circle.
  EXPECT_FALSE(sharpest_ring_centre(std::vector<Point>{{1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}}));
}

}  // namespace
}  // namespace velquist::calibration
