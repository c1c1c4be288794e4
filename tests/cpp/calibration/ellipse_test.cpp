#include "calibration/ellipse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velquist::calibration {
namespace {

// Points on an ellipse centred at (x0, y0) with semi-axes a (along the
// direction theta from d1 towards d2) and b.
std::vector<Point> on_ellipse(double x0, double y0, double a, double b, double theta, int n, double phase = 0.0) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) {
    const double t = phase + 2.0 * M_PI * i / n;
    const double u = a * std::cos(t), v = b * std::sin(t);
    pts.push_back({x0 + u * std::cos(theta) - v * std::sin(theta), y0 + u * std::sin(theta) + v * std::cos(theta)});
  }
  return pts;
}

// Fitted values of exact data agree to rounding of a badly scaled 5 × 5
// system (coordinates near 500 put x² terms near 1e5 and x near 1).
constexpr double kFitTol = 1e-6;

struct FitCase {
  const char* name;
  double x0, y0, a, b, theta;
};

class EllipseFitExact : public ::testing::TestWithParam<FitCase> {};

TEST_P(EllipseFitExact, RecoversCentreAxesAndDirection) {
  const FitCase& c = GetParam();
  const auto fit = fit_ellipse(on_ellipse(c.x0, c.y0, c.a, c.b, c.theta, 24));
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->center.d1, c.x0, kFitTol);
  EXPECT_NEAR(fit->center.d2, c.y0, kFitTol);
  EXPECT_NEAR(fit->semi_major, c.a, kFitTol);
  EXPECT_NEAR(fit->semi_minor, c.b, kFitTol);
  // A direction: θ and θ ± π are the same axis (a fitted B of rounding size
  // may put an axis along d2 at −π/2 + ε instead of π/2).
  EXPECT_NEAR(std::sin(fit->theta - c.theta), 0.0, kFitTol);
  EXPECT_GT(fit->theta, -M_PI / 2.0);
  EXPECT_LE(fit->theta, M_PI / 2.0);
  EXPECT_GT(fit->conic[0], 0.0);
  EXPECT_EQ(std::fabs(fit->conic[5]), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ellipse, EllipseFitExact,
    ::testing::Values(FitCase{"long_axis_along_d1", 500, 600, 150, 100, 0.0},
                      FitCase{"long_axis_along_d2", 500, 600, 150, 100, M_PI / 2.0},
                      FitCase{"rotated", 300, 200, 120, 80, 0.5},
                      FitCase{"rotated_negative", 300, 200, 120, 80, -1.0},
                      FitCase{"origin_inside", 10, -20, 100, 60, 0.3}),  // F normalised to +1
    [](const auto& i) { return std::string(i.param.name); });

struct ConicCase {
  const char* name;
  std::array<double, 6> conic;
  double x0, y0, a, b, theta;
};

class EllipseFromConic : public ::testing::TestWithParam<ConicCase> {};

TEST_P(EllipseFromConic, AxesAndDirectionRules) {
  const ConicCase& c = GetParam();
  const auto e = ellipse_from_conic(c.conic);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->center.d1, c.x0);
  EXPECT_DOUBLE_EQ(e->center.d2, c.y0);
  EXPECT_DOUBLE_EQ(e->semi_major, c.a);
  EXPECT_DOUBLE_EQ(e->semi_minor, c.b);
  EXPECT_DOUBLE_EQ(e->theta, c.theta);
  EXPECT_GT(e->conic[0], 0.0);
}

// (x − 1)² + (y − 2)² = 4 is x² + y² − 2x − 4y + 1 = 0, scaled to F = ±1.
INSTANTIATE_TEST_SUITE_P(
    Ellipse, EllipseFromConic,
    ::testing::Values(ConicCase{"circle_theta_zero", {1, 0, 1, -2, -4, 1}, 1, 2, 2, 2, 0.0},
                      ConicCase{"negated_is_normalised", {-1, 0, -1, 2, 4, -1}, 1, 2, 2, 2, 0.0},
                      ConicCase{"long_axis_d1", {1, 0, 4, 0, 0, -4}, 0, 0, 2, 1, 0.0},
                      ConicCase{"long_axis_d2", {4, 0, 1, 0, 0, -4}, 0, 0, 2, 1, M_PI / 2.0},
                      // Eigenvalues 1 (along (1, −1)) and 3 of [[2, 1], [1, 2]]: major axis at −45°.
                      ConicCase{"diagonal", {2, 2, 2, 0, 0, -3}, 0, 0, std::sqrt(3.0), 1.0, -M_PI / 4.0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(EllipseFromConicFailures, NotARealEllipse) {
  EXPECT_FALSE(ellipse_from_conic({1, 0, -1, 0, 0, -1}));  // hyperbola
  EXPECT_FALSE(ellipse_from_conic({1, 2, 1, 0, 0, -1}));   // parabola-like, Δ = 0
  EXPECT_FALSE(ellipse_from_conic({1, 0, 1, 0, 0, 1}));    // imaginary: x² + y² = −1
}

TEST(EllipseFitCircle, ExactCircleHasEqualAxes) {
  // Integer points of the circle of radius 100 (Pythagorean triples). The
  // direction of a circle's axis is undefined, so theta is not checked.
  std::vector<Point> pts;
  for (const auto& [u, v] : {std::pair{100, 0}, {60, 80}, {80, 60}, {0, 100}}) {
    for (const int su : {-1, 1}) {
      for (const int sv : {-1, 1}) pts.push_back({500.0 + su * u, 600.0 + sv * v});
    }
  }
  const auto fit = fit_ellipse(pts);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->center.d1, 500.0, kFitTol);
  EXPECT_NEAR(fit->center.d2, 600.0, kFitTol);
  EXPECT_NEAR(fit->semi_major, 100.0, kFitTol);
  EXPECT_NEAR(fit->semi_minor, 100.0, kFitTol);
  EXPECT_GT(fit->conic[0], 0.0);
}

TEST(EllipseFitFailures, NoEllipseFromTooFewOrDegeneratePoints) {
  EXPECT_FALSE(fit_ellipse(on_ellipse(0, 0, 10, 5, 0, 4)));  // fewer than 5
  std::vector<Point> line;
  for (int i = 0; i < 10; ++i) line.push_back({1.0 * i, 2.0 * i + 1.0});
  EXPECT_FALSE(fit_ellipse(line));
  std::vector<Point> hyperbola;  // x·y = 50
  for (const double x : {1.0, 2.0, 5.0, 10.0, 25.0, 50.0, -2.0, -10.0}) hyperbola.push_back({x, 50.0 / x});
  EXPECT_FALSE(fit_ellipse(hyperbola));
}

TEST(EllipseDistance, ZeroOnTheCurveInfiniteWithoutGradient) {
  EllipseFit unit;
  unit.conic = {1, 0, 1, 0, 0, -1};  // x² + y² = 1
  EXPECT_EQ(unit.distance(1.0, 0.0), 0.0);
  EXPECT_EQ(unit.distance(0.0, 0.0), std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(unit.distance(2.0, 0.0), 3.0 / 4.0);  // |Q| / |g| = 3 / 4
}

TEST(EllipseRepr, FixedDecimals) {
  EllipseFit e;
  e.center = {500.0, 600.004};
  e.semi_major = 100.125;
  e.semi_minor = 99.5;
  e.theta = -0.12345;
  EXPECT_EQ(e.repr(), "EllipseFit(center=(500.00, 600.00), semi=(100.12, 99.50), theta=-0.1235)");
  e.theta = std::nan("");
  e.semi_major = std::numeric_limits<double>::infinity();
  EXPECT_EQ(e.repr(), "EllipseFit(center=(500.00, 600.00), semi=(inf, 99.50), theta=NaN)");
}

std::vector<Point> concat(std::vector<Point> a, const std::vector<Point>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Ransac, ConcentricCirclesSortedWithAssignmentsInInputOrder) {
  const auto small = on_ellipse(500, 600, 100, 100, 0, 50);
  const auto large = on_ellipse(500, 600, 200, 200, 0, 50, 0.1);
  for (const bool small_first : {true, false}) {
    const auto pts = small_first ? concat(small, large) : concat(large, small);
    const RansacResult r = ransac_ellipses(pts, RansacSettings{});
    ASSERT_EQ(r.ellipses.size(), 2u);
    EXPECT_NEAR(r.ellipses[0].semi_major, 100.0, kFitTol);
    EXPECT_NEAR(r.ellipses[1].semi_major, 200.0, kFitTol);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const bool is_small = (i < 50) == small_first;
      EXPECT_EQ(r.assignments[i], std::optional<std::size_t>(is_small ? 0 : 1)) << i;
    }
  }
}

TEST(Ransac, DeterministicForASeedAndOutliersUnassigned) {
  auto pts = concat(on_ellipse(400, 400, 150, 120, 0.3, 60), on_ellipse(400, 400, 250, 200, 0.3, 60, 0.05));
  pts.push_back({10.0, 10.0});
  pts.push_back({900.0, 20.0});
  RansacSettings s;
  s.rng_seed = 42;
  const RansacResult a = ransac_ellipses(pts, s);
  const RansacResult b = ransac_ellipses(pts, s);
  ASSERT_EQ(a.ellipses.size(), 2u);
  ASSERT_EQ(b.ellipses.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(a.ellipses[k].conic, b.ellipses[k].conic);
  EXPECT_EQ(a.assignments, b.assignments);
  EXPECT_FALSE(a.assignments[120]);
  EXPECT_FALSE(a.assignments[121]);
}

TEST(Ransac, TooFewPointsGiveNothing) {
  const auto pts = on_ellipse(0, 0, 50, 50, 0, 9);  // fewer than min_inliers = 10
  const RansacResult r = ransac_ellipses(pts, RansacSettings{});
  EXPECT_TRUE(r.ellipses.empty());
  EXPECT_EQ(r.assignments, std::vector<std::optional<std::size_t>>(9));
}

TEST(Ransac, NoSampleOrNoIterationsEndsTheSearch) {
  // min_inliers = 0 accepts any support, but without a single sampled
  // model there is nothing to accept.
  RansacSettings s;
  s.min_inliers = 0;
  s.max_iterations = 0;
  const RansacResult r = ransac_ellipses(on_ellipse(0, 0, 50, 50, 0, 20), s);
  EXPECT_TRUE(r.ellipses.empty());
}

TEST(Ransac, AxisRatioLimitRejectsEccentricModels) {
  const auto pts = on_ellipse(300, 300, 150, 100, 0.2, 60);
  RansacSettings s;
  EXPECT_EQ(ransac_ellipses(pts, s).ellipses.size(), 1u);
  s.max_axis_ratio = 1.05;
  EXPECT_TRUE(ransac_ellipses(pts, s).ellipses.empty());
  s.max_axis_ratio = 1.6;
  EXPECT_EQ(ransac_ellipses(pts, s).ellipses.size(), 1u);
}

TEST(Ransac, SplitRingIsMergedUnlessMergingIsOff) {
  // Two interleaved circles 0.8 px apart with a 0.3 px threshold: found as
  // two ellipses whose centres coincide and whose sizes differ by 0.8 %.
  const auto pts = concat(on_ellipse(500, 500, 100, 100, 0, 40), on_ellipse(500, 500, 100.8, 100.8, 0, 40, 0.05));
  RansacSettings s;
  s.inlier_threshold = 0.3;
  const RansacResult merged = ransac_ellipses(pts, s);
  ASSERT_EQ(merged.ellipses.size(), 1u);
  EXPECT_NEAR(merged.ellipses[0].semi_major, 100.4, 0.05);  // refit on the union
  for (const auto& a : merged.assignments) EXPECT_EQ(a, std::optional<std::size_t>(0));
  // With merging off they stay apart: CloseRings below.
}

TEST(Ransac, MaxEllipsesCapsTheSearch) {
  const auto pts = concat(on_ellipse(500, 600, 100, 100, 0, 50), on_ellipse(500, 600, 200, 200, 0, 50, 0.1));
  RansacSettings s;
  s.max_ellipses = 1;
  const RansacResult r = ransac_ellipses(pts, s);
  ASSERT_EQ(r.ellipses.size(), 1u);
  std::size_t assigned = 0;
  for (const auto& a : r.assignments) assigned += a.has_value();
  EXPECT_EQ(assigned, 50u);
}


// Two concentric rings `gap` px apart, merging off: each comes out as its
// own ellipse with its own points.
struct CloseRingsCase {
  const char* name;
  double gap;
  double threshold;
  int points;  // per ring
};

class CloseRings : public ::testing::TestWithParam<CloseRingsCase> {};

TEST_P(CloseRings, EachRingIsItsOwnEllipse) {
  const CloseRingsCase& c = GetParam();
  const auto pts = concat(on_ellipse(500, 500, 100, 100, 0, c.points),
                          on_ellipse(500, 500, 100 + c.gap, 100 + c.gap, 0, c.points, 0.05));
  RansacSettings s;
  s.inlier_threshold = c.threshold;
  s.dedupe_center_dist = 0.0;
  s.dedupe_size_rel = 0.0;
  const RansacResult r = ransac_ellipses(pts, s);
  ASSERT_EQ(r.ellipses.size(), 2u);
  EXPECT_NEAR(r.ellipses[0].semi_major, 100.0, kFitTol);
  EXPECT_NEAR(r.ellipses[1].semi_major, 100.0 + c.gap, kFitTol);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(r.assignments[i], std::optional<std::size_t>(i < std::size_t(c.points) ? 0 : 1)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ransac, CloseRings,
    ::testing::Values(
        // The split ring of SplitRingIsMergedUnlessMergingIsOff.
        CloseRingsCase{"beyond_the_threshold", 0.8, 0.3, 40},
        // Both within the threshold of an ellipse on either, and of one
        // between them: the inliers form two groups of signed distance.
        CloseRingsCase{"within_the_threshold", 1.2, 1.5, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ransac, ShortArcsOfTiltedRingsAreFoundWhateverTheirOrder) {
  // Arcs of five concentric ellipses seen from off the detector's corner
  // (a quarter of each), in scan order as a peak picker gives them: every
  // ring is found, and the search does not stop at the first arc it cannot
  // use.
  std::vector<Point> pts;
  for (int k = 0; k < 5; ++k) {
    const double a = 300.0 + 60.0 * k;
    for (const Point& p : on_ellipse(-100.0 - 4.0 * k, -120.0, a, 0.95 * a, 0.3, 400)) {
      if (p.d1 >= 0.0 && p.d2 >= 0.0) pts.push_back(p);
    }
  }
  std::sort(pts.begin(), pts.end(), [](const Point& u, const Point& v) { return u.d1 < v.d1 || (u.d1 == v.d1 && u.d2 < v.d2); });
  RansacSettings s;
  s.max_axis_ratio = 1.2;
  const RansacResult r = ransac_ellipses(pts, s);
  ASSERT_EQ(r.ellipses.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(r.ellipses[static_cast<std::size_t>(k)].semi_major, 300.0 + 60.0 * k, 0.5);
}

}  // namespace
}  // namespace velquist::calibration
