/*
 * Tests the coarse grid search that seeds calibration. It checks how many candidate geometries
 * grid_candidates enumerates and where the first lies, and how scoring_peaks thins a peak list. It
 * also checks that score_candidates gives identical per-index results on one and two threads, that
 * grid_search finds and refines an on-grid geometry, and the messages it throws when nothing
 * matches.
 */
#include "calibration/grid_search.hpp"

#include <gtest/gtest.h>

#include <string>

#include "calibration/ring_points.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace velquist::calibration {
namespace {

using testing::as_points;
using testing::cubic_d_spacings;
using testing::ring_points;
using testing::test_geometry;

struct CountCase {
  const char* name;
  std::size_t distance_steps, rot_steps, poni_steps;
  std::size_t expected;
  double first_distance, first_rot1, first_offset1;  // of candidate 0
};

class GridCandidates : public ::testing::TestWithParam<CountCase> {};

TEST_P(GridCandidates, CountAndFirstCandidate) {
  const CountCase& c = GetParam();
  GridSettings s;
  s.distance_steps = c.distance_steps;
  s.rot_steps = c.rot_steps;
  s.poni_steps = c.poni_steps;
  // The PONI offsets of the candidates are laid out around the peak centroid.
  const std::vector<Point> peaks = {{10.0, 20.0}, {30.0, 40.0}};  // centroid (20, 30)
  const auto cands = grid_candidates(peaks, 1e-4, 2e-4, s);
  ASSERT_EQ(cands.size(), c.expected);
  EXPECT_DOUBLE_EQ(cands[0].distance, c.first_distance);
  EXPECT_DOUBLE_EQ(cands[0].rot1, c.first_rot1);
  EXPECT_DOUBLE_EQ(cands[0].rot2, c.first_rot1);
  // Expected PONI is pixel size × (centroid + offset + 0.5), a pixel centre, so candidate 0 sits
  // 200 px before the centroid on both axes with both tilts at −π/3.
  EXPECT_DOUBLE_EQ(cands[0].poni1, 1e-4 * (0.5 + (20.0 + c.first_offset1)));
  EXPECT_DOUBLE_EQ(cands[0].poni2, 2e-4 * (0.5 + (30.0 + c.first_offset1)));
  // With two or more distance steps the last candidate ends at 0.6; with one or zero steps the
  // only distance is 0.05.
  EXPECT_DOUBLE_EQ(cands.back().distance, c.distance_steps >= 2 ? 0.6 : 0.05);
}

const double kThirdPi = 1.0471975511965976;
INSTANTIATE_TEST_SUITE_P(
    Grid, GridCandidates,
    ::testing::Values(CountCase{"defaults", 14, 13, 5, 59150, 0.05, -kThirdPi, -200.0},
                      // One step of anything tests only its first value.
                      CountCase{"single_values", 1, 1, 1, 1, 0.05, -kThirdPi, -200.0},
                      CountCase{"zero_steps", 0, 0, 0, 1, 0.05, -kThirdPi, -200.0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Grid, ScoringPeaksAreThinnedEvenly) {
  std::vector<Point> peaks(1000);
  for (std::size_t i = 0; i < peaks.size(); ++i) peaks[i] = {static_cast<double>(i), 0.0};
  const auto s = scoring_peaks(peaks, 400);
  // 1000 peaks under a cap of 400 take a stride of 3, the smallest that fits, keeping indices 0,
  // 3, …, 999: 334 peaks; a cap of 0 still keeps one.
  ASSERT_EQ(s.size(), 334u);
  EXPECT_EQ(s[1].d1, 3.0);
  EXPECT_EQ(scoring_peaks(peaks, 1000).size(), 1000u);
  EXPECT_EQ(scoring_peaks(peaks, 0).size(), 1u);
}

TEST(Grid, ScoresDoNotDependOnThePoolSize) {
  const auto truth = test_geometry(0.1, 0.02, -0.01);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 16));
  std::vector<double> rings;
  for (const auto& a : ring_angles(d, truth.wavelength)) rings.push_back(*a);
  GridSettings s;
  s.distance_steps = 6;
  s.rot_steps = 7;
  const auto cands = grid_candidates(peaks, truth.pixel1, truth.pixel2, s);
  auto score_in = [&](int threads) {
    velquist::core::Arena arena(threads);
    // Scoring runs inside an arena of the given thread count; results must agree per index and
    // stay in candidate order, so parallel scoring may not reorder or change counts.
    return arena.execute([&] { return score_candidates(cands, peaks, rings, 1e-4, 1e-4, 8e-3); });
  };
  const auto one = score_in(1), two = score_in(2);
  ASSERT_EQ(one.size(), cands.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].rings_hit, two[i].rings_hit);
    EXPECT_EQ(one[i].peaks_matched, two[i].peaks_matched);
    EXPECT_EQ(one[i].candidate.poni1, cands[i].poni1);
  }
}

TEST(Grid, FindsAnOnGridGeometryAndRefinesIt) {
  // Distance 0.1 is the middle of {0.05, 0.1, 0.2}; zero tilt is the middle
  // tilt; full rings put the peak centroid on the PONI. Scoring only the rings
  // present keeps a wrong candidate from hitting more rings than the truth.
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  const ControlPoints pts = ring_points(truth, d, 24, 2048.0, 0.75);
  const auto peaks = as_points(pts);
  GridSettings s;
  // Scoring only up to one past the last ring present keeps a wrong candidate from gaining hits on
  // rings the peaks lack.
  s.max_ring_index = *pts.ring.back() + 1;
  s.distance_min = 0.05;
  s.distance_max = 0.2;
  s.distance_steps = 3;
  s.top_k = 3;
  RefineSettings rs;
  rs.loss = Loss::huber(2e-3);
  rs.max_iter = 200;
  const GridOutcome out = grid_search(peaks, d, truth.wavelength, truth.pixel1, truth.pixel2, s, rs);
  // One refinement start per top_k candidate; the best is the on-grid truth, refined to
  // rounding-level rms with rot3 left at zero.
  EXPECT_EQ(out.n_starts, 3u);
  EXPECT_EQ(out.peaks_matched, peaks.size());
  EXPECT_DOUBLE_EQ(out.start.distance, 0.1);
  EXPECT_EQ(out.start.rot1, 0.0);
  EXPECT_NEAR(out.start.poni1, truth.poni1, 1e-9);  // centroid of full rings
  EXPECT_NEAR(out.result.poni.distance, truth.distance, 1e-9);
  EXPECT_NEAR(out.result.poni.poni1, truth.poni1, 1e-9);
  EXPECT_NEAR(out.result.poni.poni2, truth.poni2, 1e-9);
  EXPECT_NEAR(out.result.poni.rot1, 0.0, 1e-8);
  EXPECT_EQ(out.result.poni.rot3, 0.0);
  EXPECT_LT(out.result.rms_rad, 1e-10);

  // top_k 0 still refines one start.
  s.top_k = 0;
  EXPECT_EQ(grid_search(peaks, d, truth.wavelength, truth.pixel1, truth.pixel2, s, rs).n_starts, 1u);
}

TEST(Grid, Failures) {
  const auto d = cubic_d_spacings();
  const std::vector<Point> none;
  const std::vector<Point> some = {{1.0, 2.0}, {3.0, 4.0}};
  // Returns the InvalidValue message or "no error"; any other exception escapes and fails the
  // test.
  auto message = [&](std::span<const Point> peaks, double wavelength) {
    try {
      grid_search(peaks, d, wavelength, 1e-4, 1e-4, GridSettings{}, RefineSettings{});
    } catch (const InvalidValue& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // An empty peak list fails at ellipse detection; at a 20 Å wavelength no ring has an angle, so
  // identification fails instead.
  EXPECT_EQ(message(none, 1e-10), "no ellipses detected by RANSAC");
  // No ring has an angle at a 20 Å wavelength.
  EXPECT_EQ(message(some, 20e-10), "could not confidently assign ellipses to calibrant rings");
}

}  // namespace
}  // namespace velquist::calibration
