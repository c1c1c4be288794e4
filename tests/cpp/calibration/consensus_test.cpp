/*
 * Exercises the consensus stage of calibration on synthetic data whose true geometry is known:
 * peaks placed exactly on the rings of test_geometry, perturbed starts, and hand-built ellipse and
 * peak sets. The checks cover how much of a peak set a geometry explains and with what tolerance,
 * refinement grown from a rough start, plausibility bounds, degenerate peak sets, parameter
 * uncertainty, hypothesis ordering, robust residual statistics and thinning of long peak lists.
 * Each test builds its own inputs, so none depends on another.
 */
#include "calibration/consensus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "calibration/auto.hpp"
#include "calibration/calibrant.hpp"
#include "calibration/massif.hpp"
#include "calibration/random.hpp"
#include "calibration/ring_identity.hpp"
#include "calibration/ring_points.hpp"

namespace velquist::calibration {
namespace {

using testing::as_points;
using testing::cubic_d_spacings;
using testing::ring_points;
using testing::test_geometry;
using testing::wide_ring_peaks;

// Forty peaks per ring placed by the true geometry must all be explained with rounding-level rms;
// halving the distance shrinks every ring, so the share must fall below the acceptance threshold
// kMinShareExplained.
TEST(Consensus, ExactPeaksAreAllExplainedAndAWrongDistanceIsNot) {
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40));
  const RingTable rings = ring_table(d, truth.wavelength);
  const Explained right = explained_by(truth, peaks, rings);
  EXPECT_EQ(right.n_explained, peaks.size());
  EXPECT_DOUBLE_EQ(right.share, 1.0);
  EXPECT_LT(right.rms_rad, 1e-12);
  auto alias = truth;
  alias.distance *= 0.5;
  EXPECT_LT(explained_by(alias, peaks, rings).share, kMinShareExplained);
}

TEST(Consensus, GrowingFromARoughStartRecoversTheGeometry) {
  const auto truth = test_geometry(0.12, 0.02, -0.015);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40));
  auto start = truth;
  // The start is off by 0.4 % in distance, 2e-4 in poni1 and 0.004 in rot1; growth over
  // kGrowStagesPx with a Huber loss must still land within 1e-9 of the truth and assign every
  // peak.
  start.distance *= 1.004;
  start.poni1 += 2e-4;
  start.rot1 -= 0.004;
  RefineSettings rs;
  rs.loss = Loss::huber(2e-3);
  rs.max_iter = 200;
  const auto r = grow_and_refine(start, peaks, d, rs, kGrowStagesPx);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->poni.distance, truth.distance, 1e-9);
  EXPECT_NEAR(r->poni.poni1, truth.poni1, 1e-9);
  EXPECT_NEAR(r->poni.rot1, truth.rot1, 1e-8);
  EXPECT_EQ(r->assignments.size(), peaks.size());
}

struct PlausibleCase {
  const char* name;
  double distance, rot1, rot2;
  bool plausible;
};

class Plausible : public ::testing::TestWithParam<PlausibleCase> {};

// Each case sets distance, rot1 and rot2; a rot1 of 1.6 rad lies past π/2 ≈ 1.571, and a NaN
// distance must be refused like a zero or negative one.
TEST_P(Plausible, PhysicalBounds) {
  auto g = test_geometry(GetParam().distance, GetParam().rot1, GetParam().rot2);
  EXPECT_EQ(physically_plausible(g), GetParam().plausible);
}

INSTANTIATE_TEST_SUITE_P(
    Consensus, Plausible,
    ::testing::Values(PlausibleCase{"ordinary", 0.1, 0.1, -0.2, true},
                      PlausibleCase{"zero_distance", 0.0, 0.0, 0.0, false},
                      PlausibleCase{"negative_distance", -0.1, 0.0, 0.0, false},
                      PlausibleCase{"tilt_beyond_90", 0.1, 1.6, 0.0, false},
                      PlausibleCase{"nan", std::nan(""), 0.0, 0.0, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Consensus, DegeneratePeakSets) {
  const std::vector<Point> one(200, Point{512.0, 640.0});
  // 200 copies of one point count as one distinct position; the message is pinned verbatim.
  EXPECT_EQ(degenerate_peaks(one).value_or(""),
            "degenerate peak set: only 1 distinct peak positions (at least 7 needed)");
  std::vector<Point> line;
  for (int i = 0; i < 50; ++i) line.push_back({3.0 * i, 10.0 - 2.0 * i});
  EXPECT_EQ(degenerate_peaks(line).value_or(""), "degenerate peak set: all peaks lie on one straight line");
  // The line x = 3i, y = 10 − 2i passes x = 0 at y = 10, so (0, 30) lies off it and the set stops
  // being degenerate.
  line.push_back({0.0, 30.0});
  EXPECT_FALSE(degenerate_peaks(line));
}

TEST(Consensus, UncertaintyOfAnExactFitIsTinyAndRot3IsLeftOut) {
  const auto truth = test_geometry(0.1, 0.01, 0.02);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40));
  // The fix flags decide which parameters get an uncertainty: rot3 and wavelength get none, and
  // exact peaks give a near-zero distance sigma.
  const Uncertainty u = fit_uncertainty(truth, peaks, d, default_fix_flags());
  EXPECT_TRUE(u.present[kDistance] && u.present[kPoni1] && u.present[kRot2]);
  EXPECT_FALSE(u.present[kRot3]);
  EXPECT_FALSE(u.present[kWavelength]);
  EXPECT_LT(u.sigma[kDistance], 1e-9);
  ASSERT_TRUE(u.strongest_pair);
  EXPECT_LE(std::fabs(u.strongest_correlation), 1.0);
}

// The smallest-spread identification can be an alias that matches few
// rings; the hypotheses come most matches first.
TEST(Consensus, HypothesesComeMostMatchesFirst) {
  const auto d = cubic_d_spacings();
  std::vector<EllipseFit> ellipses;
  const double D = 1000.0;
  for (std::size_t k = 0; k < d.size(); ++k) {
    // Ring k's radius at D = 1000 px is D·tan 2θ for a 1 Å wavelength.
    const double t = std::tan(*ring_two_theta(1e-10, d[k]));
    EllipseFit e;
    // A 0.5 % scatter of the sizes: the correct hypothesis spreads more
    // than a short alias does, and still matches every ring within the
    // tolerance its crowded neighbours leave.
    e.semi_major = e.semi_minor = D * t * (1.0 + ((k % 2) ? 0.005 : -0.005));
    ellipses.push_back(e);
  }
  const auto hyps = ring_hypotheses(ellipses, d, 1e-10, RingIdSettings{0.03, 8, 3}, 10);
  ASSERT_FALSE(hyps.empty());
  // The top hypothesis is the full identification, not a tighter-spread alias matching fewer
  // rings.
  EXPECT_EQ(hyps.front().n_matched, d.size());
  for (std::size_t i = 1; i < hyps.size(); ++i) EXPECT_LE(hyps[i].n_matched, hyps[i - 1].n_matched);
}

TEST(PeakStatistics, RobustToHotAndInfinitePixels) {
  std::vector<double> r(10000);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(0.37 * static_cast<double>(i));  // spread ~0.7
  const ResidualStats clean = robust_residual_stats(r);
  // A saturated 16-bit value, an infinity and a NaN among 10000 residuals may barely move centre
  // or spread; a non-robust spread would be dominated by 65535 or turn non-finite.
  r[17] = 65535.0;
  r[99] = std::numeric_limits<double>::infinity();
  r[500] = std::nan("");
  const ResidualStats dirty = robust_residual_stats(r);
  EXPECT_NEAR(dirty.centre, clean.centre, 1e-3);
  EXPECT_NEAR(dirty.spread, clean.spread, 1e-2);
  EXPECT_LT(dirty.spread, 1.0);
  const std::vector<double> flat(100, 3.0);
  // Identical residuals must report a spread of exactly zero.
  EXPECT_EQ(robust_residual_stats(flat).spread, 0.0);
}

TEST(PeakStatistics, CapSpreadsOverTheList) {
  std::vector<Point> p;
  for (int i = 0; i < 1000; ++i) p.push_back({static_cast<double>(i), 0.0});
  // Capping 1000 evenly spaced points at 10 keeps every hundredth, d1 = 0, 100, …, 900, covering
  // the whole list rather than its start; a cap above the size keeps all.
  const auto kept = spread_under_cap(p, 10);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().d1, 0.0);
  EXPECT_EQ(kept.back().d1, 900.0);
  EXPECT_EQ(spread_under_cap(p, 5000).size(), 1000u);
}

struct WidthCase {
  const char* name;
  double sigma_px;
  double tolerance_px;  // expected: kExplainSigmas σ within [kExplainPx, kWidestExplainPx]
  double min_share;     // of a normal spread within that tolerance
};

class ExplainedWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ExplainedWidth, ToleranceFollowsTheRingsWidthAndTheRightGeometryPasses) {
  const auto truth = test_geometry(0.1);
  const auto peaks = wide_ring_peaks(truth, GetParam().sigma_px, 400);
  const RingTable rings = ring_table(cubic_d_spacings(), truth.wavelength);
  // The scorer is handed the isolated peaks and the measured tolerance, so e.tolerance_px is the
  // width it used; it must match within 10 % and the true geometry must still clear the share and
  // kMinKappa bars.
  const Explained e = explained_by(truth, peaks, rings, isolated_peaks(peaks), explain_tolerance_px(truth, peaks, rings));
  EXPECT_NEAR(e.tolerance_px, GetParam().tolerance_px, 0.1 * GetParam().tolerance_px);
  EXPECT_GT(e.share, GetParam().min_share);
  EXPECT_GE(e.kappa, kMinKappa);
}

// At σ = 0.3 px the default kExplainPx stays; at 1.8 px the tolerance is 3 × 1.8 = 5.4 px; at 4 px
// it would be 12 px but is capped at kWidestExplainPx.
INSTANTIATE_TEST_SUITE_P(Consensus, ExplainedWidth,
                         ::testing::Values(WidthCase{"NarrowKeepsTheDefault", 0.3, kExplainPx, 0.99},
                                           WidthCase{"WideRings", 1.8, 3.0 * 1.8, 0.98},
                                           WidthCase{"WidestIsCapped", 4.0, kWidestExplainPx, 0.93}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Consensus, AGeometrysSmoothMisfitIsNoRingWidth) {
  // Exact ring peaks seen from a geometry 3 px off: every ring's peaks lie up
  // to 3 px from its ring, but neighbours round the ring agree, so the
  // tolerance stays the default and the misfit is not explained away.
  const auto truth = test_geometry(0.1);
  const auto peaks = as_points(ring_points(truth, cubic_d_spacings(), 400));
  auto off = truth;
  // A shift of exactly three pixels offsets the rings coherently, which the tolerance estimate
  // must not read as ring width.
  off.poni1 += 3.0 * off.pixel1;
  const RingTable rings = ring_table(cubic_d_spacings(), truth.wavelength);
  EXPECT_EQ(explain_tolerance_px(off, peaks, rings), kExplainPx);
}

TEST(Consensus, PeaksScatteredEverywhereEarnNothingFromAWiderTolerance) {
  // No rings at all: the measured spread runs to the widest tolerance, but
  // the windows stay within a quarter of the ring spacing, so what they
  // hold is what chance puts there.
  const auto g = test_geometry(0.05);
  SplitMix64 rng(5);
  std::vector<Point> peaks;
  for (int i = 0; i < 4000; ++i) {
    // Coordinates are uniform over 0 to 2047.999 px in 0.001 px steps; the fixed seed makes every
    // run draw the same peaks.
    peaks.push_back({static_cast<double>(rng.index(2048000)) / 1000.0, static_cast<double>(rng.index(2048000)) / 1000.0});
  }
  const RingTable rings = ring_table(cubic_d_spacings(), g.wavelength);
  const double tolerance = explain_tolerance_px(g, peaks, rings);
  EXPECT_GT(tolerance, kExplainPx);
  // Empty braces pass no isolated peaks; the chance share stays within twice kWidestWindowOfGap
  // and kappa under 0.2.
  const Explained e = explained_by(g, peaks, rings, {}, tolerance);
  EXPECT_LE(e.chance, 2.0 * kWidestWindowOfGap + 1e-12);
  EXPECT_LT(e.kappa, 0.2);
}

}  // namespace
}  // namespace velquist::calibration
