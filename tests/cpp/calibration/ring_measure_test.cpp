#include "calibration/ring_measure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "calibration/calibrant.hpp"
#include "calibration/consensus.hpp"
#include "calibration/one_call.hpp"
#include "calibration/ring_points.hpp"
#include "core/pool.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {
namespace {

using testing::cubic_d_spacings;

constexpr std::size_t kRows = 300, kCols = 320;

// A small frame whose rings all show, some cut by the edges: PONI near the
// middle, a tilt that makes the rings ellipses.
poni::PoniParams small_frame_geometry() {
  poni::PoniParams g = testing::test_geometry(0.03, 0.08, -0.05);
  g.poni1 = 0.0151;
  g.poni2 = 0.0158;
  return g;
}

// Noise-free Gaussian rings (σ about `width_px` pixels near the beam) on a
// flat background.
std::vector<double> ring_image(const poni::PoniParams& g, const std::vector<double>& d, double width_px = 0.8) {
  std::vector<double> tth(kRows * kCols), chi(kRows * kCols);
  geometry::pixel_centre_values(g, kRows, kCols, tth.data(), chi.data(), nullptr);
  const double width = width_px * g.pixel1 / g.distance;
  std::vector<double> image(kRows * kCols, 20.0);
  for (const auto& a : ring_angles(d, g.wavelength)) {
    if (!a || *a > 1.2) continue;
    for (std::size_t i = 0; i < image.size(); ++i) {
      const double z = (tth[i] - *a) / width;
      image[i] += 300.0 * std::exp(-0.5 * z * z);
    }
  }
  return image;
}

ImageView view_of(const std::vector<double>& image) { return {image.data(), kRows, kCols}; }

// The small frame's geometry with its PONI moved by whole or part pixels.
poni::PoniParams moved_poni(double poni1_px, double poni2_px) {
  poni::PoniParams g = small_frame_geometry();
  g.poni1 += poni1_px * g.pixel1;
  g.poni2 += poni2_px * g.pixel2;
  return g;
}

struct HotCase {
  const char* name;
  double spike;
  double neighbour;        // one neighbour's value; the others hold 10
  bool neighbour_masked;
  bool spike_masked;
  bool hot;
};

class HotPixels : public ::testing::TestWithParam<HotCase> {};

TEST_P(HotPixels, AreIsolatedAndFarAboveTheirNeighbours) {
  const HotCase& c = GetParam();
  const std::size_t rows = 5, cols = 6;
  std::vector<double> image(rows * cols, 10.0);
  std::vector<std::uint8_t> masked(rows * cols, 0);
  const std::size_t spike = 2 * cols + 3, neighbour = 3 * cols + 4;
  image[spike] = c.spike;
  image[neighbour] = c.neighbour;
  masked[neighbour] = c.neighbour_masked;
  masked[spike] = c.spike_masked;
  const auto hot = hot_pixels({image.data(), rows, cols}, masked);
  for (std::size_t i = 0; i < hot.size(); ++i) EXPECT_EQ(hot[i] != 0, i == spike && c.hot) << i;
}

// The rule: above 4 · (largest valid neighbour, at least 1) + 20.
INSTANTIATE_TEST_SUITE_P(
    Calibration, HotPixels,
    ::testing::Values(HotCase{"spike", 1000.0, 10.0, false, false, true},
                      HotCase{"just_below_the_rule", 60.0, 10.0, false, false, false},
                      HotCase{"just_above_the_rule", 60.001, 10.0, false, false, true},
                      HotCase{"bright_neighbour_along_a_ring", 1000.0, 400.0, false, false, false},
                      HotCase{"masked_neighbour_counts_for_nothing", 1000.0, 400.0, true, false, true},
                      HotCase{"masked_pixel_is_never_hot", 1000.0, 10.0, false, true, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HotPixels, AtTheFrameEdgeOnlyTheNeighboursInsideCount) {
  std::vector<double> image(4 * 4, 10.0);
  std::vector<std::uint8_t> masked(image.size(), 0);
  image[0] = 1000.0;
  const auto hot = hot_pixels({image.data(), 4, 4}, masked);
  EXPECT_EQ(hot[0], 1);
  EXPECT_EQ(std::count(hot.begin(), hot.end(), 1), 1);
}

TEST(LargestTwoTheta, IsTheLargestAtAnyPixelCorner) {
  for (const auto& g : {small_frame_geometry(), testing::test_geometry(0.1, 0.3, -0.2)}) {
    const std::size_t rows = 30, cols = 32;
    double brute = 0.0;
    for (std::size_t r = 0; r <= rows; ++r) {
      for (std::size_t c = 0; c <= cols; ++c) {
        const double f1 = static_cast<double>(r), f2 = static_cast<double>(c);
        double tth = 0.0, chi = 0.0;
        geometry::positions_at(g, &f1, &f2, 1, &tth, &chi);
        brute = std::max(brute, tth);
      }
    }
    EXPECT_EQ(largest_two_theta(g, rows, cols), brute);
  }
}

TEST(RingsUpTo, ListsRingsBelowTheFramesReachWithTheirCalibrantIndex) {
  const auto d = cubic_d_spacings();
  const auto all = ring_angles(d, 1e-10);
  const double reach = *all[4] + 1e-4;
  const auto cut = rings_up_to(d, 1e-10, reach - 2e-4, 1e-4);
  ASSERT_EQ(cut.size(), 5u);
  for (std::size_t k = 0; k < cut.size(); ++k) {
    EXPECT_EQ(cut[k].ring, k);
    EXPECT_EQ(cut[k].tth, *all[k]);
  }
  // No reach known: every ring below 90°.
  const auto every = rings_up_to(d, 1e-10, std::numeric_limits<double>::quiet_NaN(), 0.0);
  EXPECT_EQ(every.size(), static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& a) {
              return a && *a < std::acos(0.0);
            })));
}

TEST(MeasureRings, PositionsLieOnTheirRingsAndSkipMaskedSectors) {
  // Noise-free rings measured at the true geometry: every sector's position
  // lies on its ring, also where a ring leaves the frame. The profile fitted
  // across each sector follows the pixel grid's uneven sampling of a narrow
  // ring, which leaves a centroid a tenth of a pixel off: a few hundredths
  // remain.
  const auto g = small_frame_geometry();
  const auto d = cubic_d_spacings();
  const auto image = ring_image(g, d);
  std::vector<std::uint8_t> masked(image.size(), 0);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 150; c < 155; ++c) masked[r * kCols + c] = 1;
  }
  const auto rings = rings_up_to(d, g.wavelength, largest_two_theta(g, kRows, kCols), 0.0);
  const RingPoints pts = measure_rings(view_of(image), masked, g, rings);
  ASSERT_GT(pts.size(), 200u);
  EXPECT_GE(std::set<std::size_t>(pts.ring.begin(), pts.ring.end()).size(), 5u);
  std::vector<double> ring_tth;
  for (const std::size_t k : pts.ring) ring_tth.push_back(*ring_two_theta(g.wavelength, d[k]));
  const auto res = ring_residuals(g, pts.points, ring_tth);
  for (std::size_t i = 0; i < res.size(); ++i) {
    EXPECT_LT(std::fabs(res[i]) / radial_tolerance(1.0, g.pixel1, g.distance, ring_tth[i]), 0.05) << i;
    // A sector is a few pixels long: its centroid is never inside the masked band.
    EXPECT_TRUE(pts.points[i].d2 < 148.0 || pts.points[i].d2 > 156.0) << pts.points[i].d2;
  }
}

TEST(MeasureRings, GiveTheSamePointsForAnyThreadCount) {
  const auto g = small_frame_geometry();
  const auto d = cubic_d_spacings();
  const auto image = ring_image(g, d);
  const std::vector<std::uint8_t> masked(image.size(), 0);
  const auto rings = rings_up_to(d, g.wavelength, largest_two_theta(g, kRows, kCols), 0.0);
  auto measure = [&](int threads) {
    core::Arena arena(threads);
    return arena.execute([&] { return measure_rings(view_of(image), masked, g, rings); });
  };
  const RingPoints one = measure(1), four = measure(4);
  ASSERT_GT(one.size(), 0u);
  EXPECT_EQ(one.points, four.points);
  EXPECT_EQ(one.ring, four.ring);
}

struct WidthCase {
  const char* name;
  double sigma_px;     // the ring's σ; 0 for no ring at all
  double centre_px;    // where the ring lies in the window
  double window_px;
  bool readable;
};

class RingWidth : public ::testing::TestWithParam<WidthCase> {};

// A dense profile (offsets every 0.01 px) of a Gaussian ring on a flat
// background: its σ comes back from the half-height width, wherever the ring
// lies in the window; no ring, or one the window cuts before it falls to
// half height, gives none.
TEST_P(RingWidth, IsReadFromTheHalfHeightWidth) {
  const WidthCase& c = GetParam();
  std::vector<double> values, offsets;
  for (double x = -c.window_px + 0.005; x < c.window_px; x += 0.01) {
    const double z = c.sigma_px > 0.0 ? (x - c.centre_px) / c.sigma_px : 0.0;
    offsets.push_back(x);
    values.push_back(50.0 + (c.sigma_px > 0.0 ? 400.0 * std::exp(-0.5 * z * z) : 0.0));
  }
  // A masked pixel's NaN counts for nothing.
  offsets.push_back(0.0), values.push_back(std::numeric_limits<double>::quiet_NaN());
  const double w = ring_width_px(values, offsets, c.window_px);
  if (c.readable) {
    EXPECT_NEAR(w, c.sigma_px, 0.03 * c.sigma_px);
  } else {
    EXPECT_TRUE(std::isnan(w)) << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Calibration, RingWidth,
                         ::testing::Values(WidthCase{"narrow", 0.8, 0.0, 12.0, true},
                                           WidthCase{"wide", 2.0, 0.0, 12.0, true},
                                           WidthCase{"wide_off_centre", 2.0, -3.0, 12.0, true},
                                           WidthCase{"no_ring", 0.0, 0.0, 12.0, false},
                                           WidthCase{"cut_by_the_window", 2.0, 11.0, 12.0, false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct OffsetCase {
  const char* name;
  double width_px;             // the rings' σ near the beam
  double poni1_px, poni2_px;   // the geometry measured from, off the truth
};

class MeasureRingsOffTheGeometry : public ::testing::TestWithParam<OffsetCase> {};

// Rings measured from a geometry a few pixels off lie where they are in the
// frame, not where that geometry puts them, however wide the rings: the
// window follows each ring's width, so its flanks hold background only.
TEST_P(MeasureRingsOffTheGeometry, FindTheRingsWhereTheyAre) {
  const OffsetCase& c = GetParam();
  const auto truth = small_frame_geometry();
  const auto d = cubic_d_spacings();
  const auto image = ring_image(truth, d, c.width_px);
  const std::vector<std::uint8_t> masked(image.size(), 0);
  const poni::PoniParams g = moved_poni(c.poni1_px, c.poni2_px);
  const auto rings = rings_up_to(d, g.wavelength, largest_two_theta(g, kRows, kCols), 0.0);
  const RingPoints pts = measure_rings(view_of(image), masked, g, rings);
  ASSERT_GT(pts.size(), 200u);
  std::vector<double> ring_tth;
  for (const std::size_t k : pts.ring) ring_tth.push_back(*ring_two_theta(truth.wavelength, d[k]));
  const auto res = ring_residuals(truth, pts.points, ring_tth);
  double sum2 = 0.0;
  for (std::size_t i = 0; i < res.size(); ++i) {
    const double px = res[i] / radial_tolerance(1.0, truth.pixel1, truth.distance, ring_tth[i]);
    sum2 += px * px;
  }
  EXPECT_LT(std::sqrt(sum2 / static_cast<double>(res.size())), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Calibration, MeasureRingsOffTheGeometry,
                         ::testing::Values(OffsetCase{"narrow_rings", 0.8, 1.5, -1.0},
                                           OffsetCase{"rings_of_two_pixels", 2.0, 1.5, -1.0},
                                           OffsetCase{"rings_of_two_and_a_half_pixels", 2.5, -2.0, 1.0}),
                         [](const auto& i) { return std::string(i.param.name); });

struct StartCase {
  const char* name;
  double width_px;  // the rings' σ near the beam
  double poni1_px, poni2_px, rot1, distance_rel;  // the start's error
  double poni_px, distance_rel_tol, rms_px;  // what the result must meet
};

class RefineOnRingsFromAStart : public ::testing::TestWithParam<StartCase> {};

// From a start a few pixels off, the rings' widths read on the frame are
// blurred by the start's error and the measurement still leans a little
// towards the start: measuring again from each refined geometry until it
// stops moving takes that out, for rings of σ 2 pixels too. Narrow rings' positions
// are a few hundredths of a pixel off (see MeasureRings), hundreds of them:
// the PONI within a fiftieth.
TEST_P(RefineOnRingsFromAStart, RecoversTheGeometry) {
  const StartCase& c = GetParam();
  const auto truth = small_frame_geometry();
  const auto d = cubic_d_spacings();
  const auto image = ring_image(truth, d, c.width_px);
  const std::vector<std::uint8_t> masked(image.size(), 0);
  poni::PoniParams start = moved_poni(c.poni1_px, c.poni2_px);
  start.rot1 += c.rot1;
  start.distance *= 1.0 + c.distance_rel;
  RingsSettings s;
  s.share_explained = 1.0;
  const RingsResult r = refine_on_rings(view_of(image), masked, start, d, truth.wavelength, {}, s);
  ASSERT_FALSE(r.from_peaks);
  EXPECT_NEAR(r.poni.poni1, truth.poni1, c.poni_px * truth.pixel1);
  EXPECT_NEAR(r.poni.poni2, truth.poni2, c.poni_px * truth.pixel2);
  EXPECT_NEAR(r.poni.distance, truth.distance, c.distance_rel_tol * truth.distance);
  EXPECT_LT(r.rms_px, c.rms_px);
  EXPECT_GE(r.rings.size(), 5u);
  std::size_t n = 0;
  for (const auto& ring : r.rings) n += ring.n_points;
  EXPECT_EQ(n, r.points.size());
  ASSERT_TRUE(r.uncertainty.has_value());
  EXPECT_FALSE(r.reported[kWavelength]);
  EXPECT_TRUE(r.reported[kDistance]);
  EXPECT_TRUE(r.confident) << (r.warnings.empty() ? "" : r.warnings.front());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefineOnRingsFromAStart,
    ::testing::Values(StartCase{"APixelOff", 0.8, 1.2, -0.8, 0.0, 0.002, 0.02, 1e-4, 0.02},
                      StartCase{"RingsWiderThanTheCoreFewPixelsOff", 2.0, 2.5, -2.0, 0.002, 0.0, 0.05, 2e-4, 0.1}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(RefineOnRings, ABlankFrameRestsOnThePeaksAndSaysWhy) {
  const auto g = small_frame_geometry();
  const auto d = cubic_d_spacings();
  const std::vector<double> image(kRows * kCols, 20.0);
  const std::vector<std::uint8_t> masked(image.size(), 0);
  // Peaks exactly on the first ring, and one far off every ring.
  std::vector<Point> peaks;
  for (const auto& p : testing::as_points(testing::ring_points(g, {d[0]}, 12, 300.0))) peaks.push_back(p);
  peaks.push_back({5.0, 5.0});
  RingsSettings s;
  s.share_explained = 0.5;
  const RingsResult r = refine_on_rings(view_of(image), masked, g, d, g.wavelength, peaks, s);
  EXPECT_TRUE(r.from_peaks);
  EXPECT_EQ(r.poni, g);
  EXPECT_EQ(r.points.size(), peaks.size() - 1);
  EXPECT_FALSE(r.confident);
  ASSERT_GE(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings.front(),
            "too few ring positions could be measured on the frame; the geometry rests on the picked peaks");
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(), "only 50.0 % of the picked peaks lie on the rings"),
            r.warnings.end());
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(), "only 1 rings measured"), r.warnings.end());
}

}  // namespace
}  // namespace velquist::calibration
