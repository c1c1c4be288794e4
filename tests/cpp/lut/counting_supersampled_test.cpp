// Counting and supersampled tables: axes, whole-pixel and sub-pixel counts,
// and the radial range, whose outside is dropped rather than piled into the
// edge bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "detector.hpp"

namespace {

using namespace velquist::lut;
using namespace velquist::lut::testing;
using velquist::geometry::RadialUnit;

TEST(Counting, PositionsFillBinsInIncreasingOrder) {
  // step = (4 + 10ε) / 2, a little above 2: position 2 still falls in bin 0.
  // NaN positions are counted in bin 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x = {4, 0, 3, nan, 1, 2};
  const Lut1d t = build_counting_from_positions(x, 2);
  EXPECT_TRUE(t.weights.empty());
  EXPECT_EQ(t.row_ptr, (std::vector<std::uint64_t>{0, 4, 6}));
  EXPECT_EQ(t.col_idx, (std::vector<PixelIndex>{1, 3, 4, 5, 0, 2}));
  EXPECT_EQ(t.row_norm, (std::vector<double>{4, 2}));
  EXPECT_EQ(t.radial_min, 0.0);
  EXPECT_EQ(t.radial_step, (4 + 2.220446049250313e-15) / 2);
}

class CountingUnits : public ::testing::TestWithParam<RadialUnit> {};

TEST_P(CountingUnits, EveryPixelOnceAndTheLargestInTheLastBin) {
  const Detector d = make_detector(30, 20, 0.0011, 0.0013, GetParam(), 0.02);
  const std::size_t n = 17;
  const Lut1d t = build_counting_1d(d.view(), n, std::nullopt);
  std::vector<int> seen(d.radial.size(), 0);
  for (const Entry& e : entries(t)) ++seen[e.pixel];
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  const auto largest = std::max_element(d.radial.begin(), d.radial.end()) - d.radial.begin();
  const auto last = std::vector<PixelIndex>(t.col_idx.begin() + t.row_ptr[n - 1], t.col_idx.end());
  EXPECT_NE(std::find(last.begin(), last.end(), largest), last.end());
}

INSTANTIATE_TEST_SUITE_P(Lut, CountingUnits,
                         ::testing::Values(RadialUnit::TwoThetaRad, RadialUnit::TwoThetaDeg,
                                           RadialUnit::QInvAngstrom, RadialUnit::QInvNm),
                         [](const auto& i) { return std::string(unit_name(i.param)).substr(0, 3) +
                                                    std::to_string(static_cast<int>(i.param)); });

// With a range, a position belongs to bin floor((x − lo) / step) when that is
// in 0 … n − 1 and to no bin otherwise: the edge bins must not collect
// everything outside the range.
struct RangeCase {
  const char* name;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
  bool supersampled;
};

class RangeDrop : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeDrop, OutsideTheRangeIsDropped) {
  const Detector d = make_detector(30, 40, 0.0011, 0.0013);
  const double lo = 0.006, hi = 0.02;
  const std::size_t n = 6, n_ss = 3;
  const Lut1d t = GetParam().supersampled ? build_supersampled_1d(d.view(), n, n_ss, RadialRange{lo, hi})
                                          : build_counting_1d(d.view(), n, RadialRange{lo, hi});
  EXPECT_EQ(t.radial_min, lo);
  EXPECT_EQ(t.radial_step, (hi + 2.220446049250313e-15 - lo) / n);
  const double bottom_step = t.radial_step;
  std::vector<double> per_pixel(d.radial.size(), 0.0);
  for (const Entry& e : entries(t)) per_pixel[e.pixel] += e.raw_weight;
  const double full = GetParam().supersampled ? double(n_ss * n_ss) : 1.0;
  // Pixels whose centre lies a pixel's radial extent (< 0.0015 here) away
  // from the range are wholly inside or outside it, sub-pixels included.
  const double margin = 0.0015;
  std::size_t inside = 0, outside = 0;
  for (std::size_t p = 0; p < d.radial.size(); ++p) {
    const double x = d.radial[p];
    if (x < lo - margin || x > hi + margin) {
      EXPECT_EQ(per_pixel[p], 0.0) << "pixel " << p << " at " << x;
      ++outside;
    } else if (x > lo + margin && x < hi - margin) {
      EXPECT_EQ(per_pixel[p], full) << "pixel " << p << " at " << x;
      ++inside;
    }
  }
  EXPECT_GT(inside, 0u);
  EXPECT_GT(outside, 0u);
  // Every kept pixel or sub-pixel of a counting table sits in its own bin.
  if (!GetParam().supersampled) {
    for (const Entry& e : entries(t)) {
      EXPECT_EQ(e.row, static_cast<std::size_t>(std::floor((d.radial[e.pixel] - lo) / bottom_step)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lut, RangeDrop,
                         ::testing::Values(RangeCase{"counting", false}, RangeCase{"supersampled", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A pair covers one stretch of the circle: a pixel is binned through the turn
// of its χ that lies on it (χ − 2π for an axis across the +π cut), and left
// out when none does.
struct PairCase {
  const char* name;
  double first_centre, step;
};

class Counting2dPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(Counting2dPair, BinsOnlyTheStretchItCovers) {
  const Detector d = make_detector(20, 20, 0.001, 0.001);
  const std::size_t n_rad = 3, n_az = 4;
  const PairCase& c = GetParam();
  const double lo = c.first_centre - c.step / 2;
  const Lut2d t = build_counting_2d(d.view(), n_rad, n_az, AzimuthalAxis{c.first_centre, c.step});
  std::vector<long> bin_of(d.radial.size(), -1);
  for (const Entry& e : entries(t)) bin_of[e.pixel] = static_cast<long>(e.row / n_rad);
  std::size_t kept = 0;
  for (std::size_t p = 0; p < d.chi.size(); ++p) {
    long expected = -1;
    for (const double turn : {0.0, -2 * M_PI, 2 * M_PI}) {
      const double u = (d.chi[p] + turn - lo) / c.step;
      if (u >= 0 && u < static_cast<double>(n_az)) {
        expected = static_cast<long>(std::floor(u));
        break;
      }
    }
    EXPECT_EQ(bin_of[p], expected) << "pixel " << p << " at χ " << d.chi[p];
    kept += expected >= 0;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, d.chi.size());
}

INSTANTIATE_TEST_SUITE_P(Lut, Counting2dPair,
                         ::testing::Values(PairCase{"from_zero", 0.1, 0.2},
                                           PairCase{"across_plus_pi", M_PI - 0.3, 0.2},
                                           PairCase{"across_minus_pi", -M_PI - 0.3, 0.2}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Supersampled, OneSubPixelWeighsEachPixelOfABinEqually) {
  const Detector d = make_detector(25, 30, 0.0011, 0.0013);
  const Lut1d t = build_supersampled_1d(d.view(), 9, 1, std::nullopt);
  ASSERT_EQ(t.n_entries(), d.radial.size());
  for (std::size_t b = 0; b < t.n_bins(); ++b) {
    const double k = static_cast<double>(t.row_ptr[b + 1] - t.row_ptr[b]);
    EXPECT_EQ(t.row_norm[b], k);
    for (auto e = t.row_ptr[b]; e < t.row_ptr[b + 1]; ++e) EXPECT_EQ(t.weights[e], 1.0 / k);
  }
}

TEST(Supersampled, PixelInOneBinCountsAllItsSubPixels) {
  const Detector d = make_detector(6, 7, 0.0011, 0.0013);
  const std::size_t n_ss = 4;
  const Lut1d t = build_supersampled_1d(d.view(), 1, n_ss, std::nullopt);
  ASSERT_EQ(t.n_entries(), d.radial.size());
  EXPECT_EQ(t.row_norm[0], double(n_ss * n_ss * d.radial.size()));
  for (const Entry& e : entries(t)) EXPECT_EQ(e.weight, double(n_ss * n_ss) / t.row_norm[0]);
}

struct SsCase {
  const char* name;
  friend void PrintTo(const SsCase& c, std::ostream* os) { *os << c.name; }
  std::size_t n_bins, n_ss;
};

class SupersampledRows : public ::testing::TestWithParam<SsCase> {};

TEST_P(SupersampledRows, RowsSumToOneAndPixelsKeepAllSubPixels) {
  const SsCase& c = GetParam();
  const Detector d = make_detector(23, 31, 0.0011, 0.0013, RadialUnit::QInvAngstrom, 0.03);
  const Lut1d t = build_supersampled_1d(d.view(), c.n_bins, c.n_ss, std::nullopt);
  expect_rows_sum_to_one(t);
  expect_increasing_pixels(t);
  // Without a range every sub-pixel is kept (k / K · K recovers k to a few roundings).
  for (double s : raw_weight_per_pixel(t, d.radial.size())) EXPECT_NEAR(s, double(c.n_ss * c.n_ss), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Lut, SupersampledRows,
                         ::testing::Values(SsCase{"n_ss_2", 40, 2}, SsCase{"n_ss_5", 13, 5},
                                           SsCase{"more_bins_than_pixels", 2000, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Supersampled, AxisReachesTheOutermostSubPixels) {
  // PONI off the detector: the extreme radii lie on its border, where the
  // outermost sub-pixel centres reach beyond the outermost pixel centres.
  const Detector d = make_detector(20, 20, -0.001, -0.001);
  const std::size_t n_ss = 5;
  const AxisExtent e = supersampled_extent(d.view(), n_ss, 10);
  const auto [lo, hi] = std::minmax_element(d.radial.begin(), d.radial.end());
  EXPECT_LT(e.min, *lo);
  EXPECT_GT(e.max, *hi);
  const Lut1d t = build_supersampled_1d(d.view(), 10, n_ss, std::nullopt);
  EXPECT_EQ(t.radial_min, e.min);
  EXPECT_EQ(t.radial_step, e.step);
  EXPECT_EQ(e.step, (e.max - e.min) / 10);
}

}  // namespace
