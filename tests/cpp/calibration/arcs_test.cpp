// Arc grouping, circle and group-median helpers, and the arc route on a frame
// whose rings are only short arcs.
#include "calibration/arcs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "calibration/first_geometry.hpp"
#include "calibration/massif.hpp"
#include "calibration/refinement.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "ring_points.hpp"

namespace velquist::calibration {
namespace {

using testing::cubic_d_spacings;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Noise-free Gaussian rings (0.8 px wide, brighter along one axis) on a flat
// background of 20, with a masked (NaN) module gap over columns 150–154.
std::vector<double> ring_frame(const poni::PoniParams& g, std::size_t rows, std::size_t cols,
                               const std::vector<double>& d) {
  std::vector<double> tth(rows * cols), chi(rows * cols);
  geometry::pixel_centre_values(g, rows, cols, tth.data(), chi.data(), nullptr);
  const double width = 0.8 * g.pixel1 / g.distance;
  std::vector<double> image(rows * cols, 20.0);
  const auto angles = ring_angles(d, g.wavelength);
  for (std::size_t k = 0; k < angles.size(); ++k) {
    if (!angles[k] || *angles[k] >= 1.2) continue;
    for (std::size_t i = 0; i < image.size(); ++i) {
      const double x = (tth[i] - *angles[k]) / width;
      image[i] += 300.0 / (1 + 0.1 * static_cast<double>(k)) * (1 + 0.3 * std::cos(2 * chi[i])) * std::exp(-0.5 * x * x);
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 150; c < 155 && c < cols; ++c) image[r * cols + c] = std::nan("");
  }
  return image;
}

// PONI off a corner (-40, -50 px) and 8° / 6° of tilt: the frame holds short
// arcs of ten rings, too little of each for whole-ring ellipse detection.
poni::PoniParams corner_arcs() {
  poni::PoniParams g;
  g.pixel1 = g.pixel2 = 1e-4;
  g.distance = 0.06;
  g.poni1 = -0.004;
  g.poni2 = -0.005;
  g.rot1 = 8.0 * std::numbers::pi / 180.0;
  g.rot2 = 6.0 * std::numbers::pi / 180.0;
  g.wavelength = 0.7e-10;
  return g;
}

struct MedianCase {
  const char* name;
  std::vector<std::size_t> counts;
};

class GroupMedians : public ::testing::TestWithParam<MedianCase> {};

TEST_P(GroupMedians, MatchTheMedianOfEachGroupsUsedValues) {
  // Arcs are judged by the median ring and offset of their points, taken for
  // all arcs at once; an arc whose points all drop out has none.
  std::vector<std::size_t> bounds{0};
  for (std::size_t c : GetParam().counts) bounds.push_back(bounds.back() + c);
  std::vector<double> values;
  std::vector<bool> use;
  for (std::size_t i = 0; i < bounds.back(); ++i) {
    values.push_back(std::sin(3.7 * static_cast<double>(i) + 1.0));
    use.push_back(i % 3 != 1);
  }
  const std::vector<double> got = group_medians(values, bounds, use);
  ASSERT_EQ(got.size(), GetParam().counts.size());
  for (std::size_t n = 0; n + 1 < bounds.size(); ++n) {
    std::vector<double> mine;
    for (std::size_t i = bounds[n]; i < bounds[n + 1]; ++i) {
      if (use[i]) mine.push_back(values[i]);
    }
    std::sort(mine.begin(), mine.end());
    const std::size_t m = mine.size();
    const double want = m == 0 ? kInf : 0.5 * (mine[(m - 1) / 2] + mine[m / 2]);
    EXPECT_EQ(got[n], want) << "group " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Arcs, GroupMedians,
                         ::testing::Values(MedianCase{"odd_and_even", {1, 2, 3, 4, 6}},
                                           MedianCase{"empty_group", {5, 0, 1}}, MedianCase{"all_empty", {0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Arcs, CircleThroughPointsOfAShortArc) {
  // A 40° arc far from its centre: the fit must not lose the radius to
  // cancellation in x² + y².
  std::vector<Point> pts;
  for (int i = 0; i < 20; ++i) {
    const double phi = 0.3 + 0.7 * i / 19.0;
    pts.push_back({-400.0 + 1500.0 * std::cos(phi), -250.0 + 1500.0 * std::sin(phi)});
  }
  const auto c = fit_circle(pts);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->centre.d1, -400.0, 1e-6);
  EXPECT_NEAR(c->centre.d2, -250.0, 1e-6);
  EXPECT_NEAR(c->radius, 1500.0, 1e-6);
  EXPECT_FALSE(fit_circle(std::vector<Point>{{0, 0}, {1, 1}}));
  EXPECT_FALSE(fit_circle(std::vector<Point>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
}

struct CurvatureCase {
  const char* name;
  double radius, span_rad;
  std::size_t n;
  double weight;  // the sagitta times √n
};

class CurvatureWeight : public ::testing::TestWithParam<CurvatureCase> {};

// Points evenly over an arc of a circle, in any order, the arc crossing the
// ±π cut of the directions in one case.
TEST_P(CurvatureWeight, IsTheSagittaTimesTheRootOfThePointCount) {
  const CurvatureCase& c = GetParam();
  const Circle circle{{10.0, -20.0}, c.radius};
  std::vector<Point> pts;
  for (std::size_t i = 0; i < c.n; ++i) {
    const double a = std::numbers::pi - 0.5 * c.span_rad +
                     c.span_rad * static_cast<double>((i * 7) % c.n) / static_cast<double>(c.n - 1);
    pts.push_back({circle.centre.d1 + c.radius * std::cos(a), circle.centre.d2 + c.radius * std::sin(a)});
  }
  EXPECT_NEAR(curvature_weight(pts, circle), c.weight, 1e-9 * c.weight);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, CurvatureWeight,
    ::testing::Values(
        // A long, barely curved outer arc of many points: 500 px on a radius of 3600.
        CurvatureCase{"flat_outer_arc", 3600.0, 500.0 / 3600.0, 75,
                      3600.0 * (1 - std::cos(250.0 / 3600.0)) * std::sqrt(75.0)},
        // A shorter inner arc of fewer points bulging more: it ranks first.
        CurvatureCase{"curved_inner_arc", 1600.0, 500.0 / 1600.0, 50,
                      1600.0 * (1 - std::cos(250.0 / 1600.0)) * std::sqrt(50.0)},
        // Beyond a half circle the bulge counts as a half circle's.
        CurvatureCase{"most_of_a_circle", 100.0, 5.0, 101, 100.0 * std::sqrt(101.0)}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Arcs, PeaksGroupAlongRidgesNotAcrossGapsOrMaskedPixels) {
  // Two bright rows 10 px apart over a dark floor, the lower one cut by a
  // masked column: three arcs, the longest first.
  const std::size_t rows = 40, cols = 200;
  std::vector<double> image(rows * cols, 1.0);
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r : {10u, 11u, 20u, 21u}) image[r * cols + c] = 100.0;
  }
  for (std::size_t r = 15; r < rows; ++r) image[r * cols + 120] = std::nan("");
  std::vector<Point> peaks;
  for (double c = 5.0; c < 195.0; c += 10.0) peaks.push_back({10.5, c}), peaks.push_back({20.5, c});
  const ImageView view{image.data(), rows, cols};
  const auto groups = arcs_of(peaks, view);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 19u);  // the uncut upper row
  EXPECT_EQ(groups[1].size() + groups[2].size(), 19u);
  for (const auto& g : groups) {
    for (std::size_t i : g) EXPECT_EQ(peaks[i].d1, peaks[g.front()].d1);
  }
}

TEST(Arcs, LinksReachFurtherWherePeaksAreSparse) {
  // 4000 peaks on a 1-Mpx frame lie close enough for the fixed link; on a
  // 4.5-Mpx frame the link grows with the mean peak spacing.
  EXPECT_EQ(arc_link_px(1043, 981, 4000), kArcLinkPx);
  EXPECT_EQ(arc_link_px(100, 100, 0), kArcLinkPx);
  EXPECT_NEAR(arc_link_px(2167, 2070, 4000), 1.5 * std::sqrt(2167.0 * 2070.0 / 4000.0), 1e-9);
}

struct RidgeCase {
  const char* name;
  Point peak;
  bool moves;  // onto the ridge, or left where it is
};

class RidgeCentred : public ::testing::TestWithParam<RidgeCase> {};

// A broad straight ridge (σ 2 px along row 20.0) over a floor of 5, a masked
// pixel at (20, 60): a peak off the crest moves onto it (the square
// re-centred until it sits on the crest) and stays at its column; one whose
// square reaches the mask or the edge stays.
TEST_P(RidgeCentred, PeaksMoveOntoTheirRidgeAwayFromGapsAndEdges) {
  const RidgeCase& c = GetParam();
  const std::size_t rows = 40, cols = 80;
  std::vector<double> image(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const double z = (static_cast<double>(r) - 20.0) / 2.0;
    for (std::size_t col = 0; col < cols; ++col) image[r * cols + col] = 5.0 + 100.0 * std::exp(-0.5 * z * z);
  }
  image[20 * cols + 60] = std::nan("");
  const std::vector<Point> peaks{c.peak};
  const auto out = ridge_centred({image.data(), rows, cols}, peaks);
  ASSERT_EQ(out.size(), 1u);
  if (c.moves) {
    EXPECT_NEAR(out[0].d1, 20.0, 0.05);
    EXPECT_NEAR(out[0].d2, c.peak.d2, 1e-9);
  } else {
    EXPECT_EQ(out[0], c.peak);
  }
}

INSTANTIATE_TEST_SUITE_P(Calibration, RidgeCentred,
                         ::testing::Values(RidgeCase{"below_the_crest", {21.6, 30.0}, true},
                                           RidgeCase{"above_the_crest", {18.4, 40.0}, true},
                                           RidgeCase{"next_to_a_masked_pixel", {21.0, 61.0}, false},
                                           RidgeCase{"at_the_edge", {21.0, 1.0}, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Arcs, RouteRecoversShortArcsOffACornerOnAnyNumberOfThreads) {
  // Growths from the arc starts run side by side but are taken in the
  // starts' order: the first to explain nearly every peak wins, whatever
  // finished first.
  const poni::PoniParams truth = corner_arcs();
  const auto d = cubic_d_spacings();
  const std::size_t rows = 300, cols = 320;
  const std::vector<double> image = ring_frame(truth, rows, cols, d);
  const ImageView view{image.data(), rows, cols};
  const std::vector<Point> peaks = find_peaks_poisson(view, std::nullopt, 5.0, 4000);
  ASSERT_GT(peaks.size(), 100u);
  // The arc search alone: the ellipse routes read this frame too.
  auto run_in = [&](int threads) {
    core::Arena arena(threads);
    return arena.execute([&] {
      auto found = geometry_from_arcs(view, peaks, d, truth.wavelength, 1e-4, 1e-4, default_fix_flags());
      EXPECT_TRUE(found.has_value()) << threads << " threads";
      return found.value_or(FirstGeometry{});
    });
  };
  const FirstGeometry one = run_in(1);
  EXPECT_EQ(one.route, "arcs");
  EXPECT_NEAR(one.poni.distance, truth.distance, 1e-3 * truth.distance);
  EXPECT_NEAR(one.poni.poni1, truth.poni1, 0.5e-4);
  EXPECT_NEAR(one.poni.poni2, truth.poni2, 0.5e-4);
  EXPECT_GE(one.kappa, kMinKappa);
  for (int threads : {2, 5}) {
    const FirstGeometry other = run_in(threads);
    EXPECT_EQ(other.poni.distance, one.poni.distance) << threads << " threads";
    EXPECT_EQ(other.poni.poni1, one.poni.poni1) << threads << " threads";
    EXPECT_EQ(other.poni.poni2, one.poni.poni2) << threads << " threads";
    EXPECT_EQ(other.poni.rot1, one.poni.rot1) << threads << " threads";
    EXPECT_EQ(other.poni.rot2, one.poni.rot2) << threads << " threads";
  }
}

TEST(Arcs, RouteRefusesPeaksOfAnotherCalibrant) {
  // Rings of a primitive cubic cell (LaB6-like) taken as the face-centred
  // calibrant's: no start puts the arcs on its rings, and the radial
  // route's refusal stands.
  const poni::PoniParams truth = corner_arcs();
  std::vector<double> other;
  for (int s : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11}) other.push_back(4.1569 / std::sqrt(static_cast<double>(s)));
  const std::size_t rows = 300, cols = 320;
  const std::vector<double> image = ring_frame(truth, rows, cols, other);
  const ImageView view{image.data(), rows, cols};
  const std::vector<Point> peaks = find_peaks_poisson(view, std::nullopt, 5.0, 4000);
  EXPECT_FALSE(calibrate_from_arcs(view, peaks, cubic_d_spacings(), truth.wavelength, 1e-4, 1e-4,
                                   default_fix_flags()));
  EXPECT_THROW(first_geometry(view, peaks, cubic_d_spacings(), truth.wavelength, 1e-4, 1e-4, AutoMethod::Auto,
                              default_fix_flags()),
               InvalidValue);
}

}  // namespace
}  // namespace velquist::calibration
