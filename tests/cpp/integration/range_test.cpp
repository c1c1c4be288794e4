// A radial range that bounds every method (the workflow layer's integrators)
// and the per-bin counts: pixels outside the range reach no bin, ranged
// tables are the full tables restricted to the range, counts match a direct
// count, and the module's own integrators keep ignoring the range where they
// always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "integration/small_detector.hpp"
#include "lut/builders.hpp"

namespace velquist::integration {
namespace {

constexpr std::size_t kRows = 40, kCols = 30;
// 2θ in radians: the detector spans about 0 … 0.05 and its beam centre lies
// on it, so the range cuts rings in every direction.
constexpr double kLo = 0.018, kHi = 0.037;

poni::PoniParams detector() {
  poni::PoniParams p = small_detector();
  p.poni2 = 0.0015;
  return p;
}

std::vector<double> image() {
  std::vector<double> v(kRows * kCols);
  for (std::size_t p = 0; p < v.size(); ++p) v[p] = 100.0 + std::sin(0.05 * p) * 30.0 + (p % 7);
  return v;
}

struct MethodCase {
  const char* name;
  IntegrationMethod method;
};

const std::vector<MethodCase> kTableMethods = {
    {"counting", {MethodKind::Counting, 0}},
    {"pixel_split", {MethodKind::PixelSplit, 0}},
    {"supersampled", {MethodKind::Supersampled, 3}},
};

std::unique_ptr<IntegratorCore> ranged_core(IntegrationMethod method, std::optional<std::pair<double, double>> range) {
  auto core = std::make_unique<IntegratorCore>(detector());
  core->method = method;
  core->radial_range = range;
  core->range_everywhere = true;
  return core;
}

Request counted(Request r) {
  r.counts = true;
  return r;
}

// The intensity and count of a 1-D or 2-D request, as flat arrays.
struct Binned {
  std::vector<double> intensity, count, radial;
};
Binned run(IntegratorCore& core, const std::vector<double>& values, bool cake) {
  const ImageSlice im{values, kRows, kCols};
  if (cake) {
    auto r = std::get<Result2d>(integrate(core, im, counted(Request::of_cake(12, 8, false))));
    return {r.intensity, *r.count, r.radial};
  }
  auto r = std::get<Result1d>(integrate(core, im, counted(Request::pattern(12, false))));
  return {r.intensity, *r.count, r.radial};
}

// Radial (2θ) extent of every pixel over its corners, and its sub-pixels
// never leave it by more than the pixel's own size.
std::vector<std::pair<double, double>> pixel_extents() {
  IntegratorCore core(detector());
  core.ensure_geometry(kRows, kCols);
  const std::vector<double> radial = core.with_geometry([](const GeometryState& g) { return g.radial; });
  lut::PixelGeometry geo;
  geo.poni = detector();
  geo.rows = kRows;
  geo.cols = kCols;
  geo.radial = radial;
  const lut::CornerGeometry cg = lut::corner_geometry(geo);
  std::vector<std::pair<double, double>> e(kRows * kCols);
  for (std::size_t j = 0; j < kRows; ++j) {
    for (std::size_t k = 0; k < kCols; ++k) {
      const double c[4] = {cg.radial[j * (kCols + 1) + k], cg.radial[j * (kCols + 1) + k + 1],
                           cg.radial[(j + 1) * (kCols + 1) + k], cg.radial[(j + 1) * (kCols + 1) + k + 1]};
      e[j * kCols + k] = {*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
    }
  }
  return e;
}

struct RangeCase {
  MethodCase method;
  bool cake;
};

class RangeEverywhere : public ::testing::TestWithParam<RangeCase> {};

// Pixels lying wholly outside the range (with a margin for the beam centre,
// whose pixel reaches 2θ = 0 from any corner) are set to NaN: had any part of
// them reached a bin, that bin would be NaN.
TEST_P(RangeEverywhere, PixelsOutsideTheRangeReachNoBin) {
  const RangeCase& c = GetParam();
  auto core = ranged_core(c.method.method, std::pair{kLo, kHi});
  const std::vector<double> clean = image();
  std::vector<double> poisoned = clean;
  const auto extents = pixel_extents();
  std::size_t outside = 0;
  for (std::size_t p = 0; p < poisoned.size(); ++p) {
    if (extents[p].second < kLo || extents[p].first > kHi) {
      poisoned[p] = std::numeric_limits<double>::quiet_NaN();
      ++outside;
    }
  }
  ASSERT_GT(outside, poisoned.size() / 4);  // the range leaves out much of the detector
  const Binned a = run(*core, clean, c.cake), b = run(*core, poisoned, c.cake);
  EXPECT_EQ(a.intensity, b.intensity);
  EXPECT_EQ(a.count, b.count);
  // The axis spans the range: centres from lo + half a bin to hi − half a bin.
  const double step = (kHi - kLo) / 12.0;
  EXPECT_NEAR(a.radial.front(), kLo + 0.5 * step, 1e-12);
  EXPECT_NEAR(a.radial.back(), kHi - 0.5 * step, 1e-12);
}

// A ranged table equals the full table restricted to the range, when the
// range's bins are bins of the full axis: lo and hi are taken from the full
// axis, so both axes have the same edges up to the rounding of lo + i·step
// against r0 + (i + a)·step. Pixel splitting cuts a pixel at the range's
// edges exactly as at any interior edge, so the edge bins agree as closely
// as the interior ones; whole-pixel treatment at the edges would be off by
// a large share of a pixel there. Tolerance: relative 1e-9, far above that
// rounding, far below any pixel's share.
TEST_P(RangeEverywhere, EqualsTheFullResultRestricted) {
  const RangeCase& c = GetParam();
  const std::vector<double> values = image();
  auto full = ranged_core(c.method.method, std::nullopt);
  const std::size_t n_full = 30, first = 9, n = 12;
  const ImageSlice im{values, kRows, kCols};
  std::vector<double> full_intensity, full_radial;
  std::size_t n_az = 1;
  if (c.cake) {
    n_az = 8;
    auto r = std::get<Result2d>(integrate(*full, im, Request::of_cake(n_full, n_az, false)));
    full_intensity = r.intensity;
    full_radial = r.radial;
  } else {
    auto r = std::get<Result1d>(integrate(*full, im, Request::pattern(n_full, false)));
    full_intensity = r.intensity;
    full_radial = r.radial;
  }
  const double step = full_radial[1] - full_radial[0];
  const double r0 = full_radial[0] - 0.5 * step;
  // hi + 10ε − lo = n·step: the ranged axis's bins are the full axis's.
  const double lo = r0 + static_cast<double>(first) * step;
  const double hi = lo + static_cast<double>(n) * step - 2.220446049250313e-15;
  auto ranged = ranged_core(c.method.method, std::pair{lo, hi});
  std::vector<double> got;
  if (c.cake) {
    // The azimuthal axis of a full-circle cake depends on the pixels it
    // holds; an explicit one makes both cakes share it.
    const AzimuthalRange az{-3.2, 3.2};
    got = std::get<Result2d>(integrate(*ranged, im, Request::of_cake(n, n_az, false, az))).intensity;
    full_intensity = std::get<Result2d>(integrate(*full, im, Request::of_cake(n_full, n_az, false, az))).intensity;
  } else {
    got = std::get<Result1d>(integrate(*ranged, im, Request::pattern(n, false))).intensity;
  }
  for (std::size_t a = 0; a < n_az; ++a) {
    for (std::size_t i = 0; i < n; ++i) {
      const double want = full_intensity[a * n_full + first + i];
      EXPECT_NEAR(got[a * n + i], want, 1e-9 * std::fabs(want)) << "bin " << i << " of azimuthal bin " << a;
    }
  }
}

// Counts: zero exactly where nothing unmasked reaches the bin, and the same
// bits for one and two threads.
TEST_P(RangeEverywhere, CountsMarkEmptyBinsAndKeepTheirBitsAcrossThreads) {
  const RangeCase& c = GetParam();
  auto core = ranged_core(c.method.method, std::pair{kLo, kHi});
  std::vector<std::uint8_t> m(kRows * kCols, 0);
  for (std::size_t p = 0; p < m.size(); ++p) m[p] = (p / kCols) < 20;  // the upper half
  core->mask = std::make_shared<const mask::Mask>(mask::Mask{m, kRows, kCols});
  const std::vector<double> ones(kRows * kCols, 1.0);
  auto at = [&](int threads) {
    core::Arena arena(threads);
    return arena.execute([&] { return run(*core, ones, c.cake); });
  };
  const Binned one = at(1), two = at(2);
  EXPECT_EQ(one.intensity, two.intensity);
  EXPECT_EQ(one.count, two.count);
  std::size_t empty = 0;
  for (std::size_t b = 0; b < one.count.size(); ++b) {
    // Ones over a positive correction: a mean of 0 means no pixel reached the bin.
    EXPECT_EQ(one.count[b] == 0.0, one.intensity[b] == 0.0) << "bin " << b;
    empty += one.count[b] == 0.0;
  }
  if (c.cake) {
    EXPECT_GT(empty, 0u);  // the mask empties whole azimuthal bins
  }
}

std::vector<RangeCase> range_cases() {
  std::vector<RangeCase> cases;
  for (const MethodCase& m : kTableMethods) {
    for (bool cake : {false, true}) cases.push_back({m, cake});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Engine, RangeEverywhere, ::testing::ValuesIn(range_cases()),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                           return std::string(info.param.method.name) + (info.param.cake ? "_cake" : "_pattern");
                         });

// Whole-pixel methods over a range against a direct computation from the
// radial array, in the same order of operations: a pixel goes to bin
// floor((x − lo) / step) when that is in 0 … n − 1, the count of a bin is its
// unmasked pixels, and the histogram's mean is that of their I / c.
struct DirectCase {
  const char* name;
  MethodKind kind;
  std::size_t mask_every;  // every this many pixels masked
};

class DirectCount : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectCount, MatchesADirectComputation) {
  const DirectCase& c = GetParam();
  auto core = ranged_core({c.kind, 0}, std::pair{kLo, kHi});
  std::vector<std::uint8_t> m(kRows * kCols, 0);
  for (std::size_t p = 0; p < m.size(); p += c.mask_every) m[p] = 1;
  core->mask = std::make_shared<const mask::Mask>(mask::Mask{m, kRows, kCols});
  const std::vector<double> values = image();
  const std::size_t n = 12;
  const auto r = std::get<Result1d>(integrate(*core, {values, kRows, kCols}, counted(Request::pattern(n, false))));
  const auto [radial, correction] = core->with_geometry([](const GeometryState& g) {
    return std::pair{g.radial, *g.correction};
  });
  const double step = ((kHi + 2.220446049250313e-15) - kLo) / static_cast<double>(n);
  std::vector<double> sum(n, 0.0), count(n, 0.0);
  for (std::size_t p = 0; p < values.size(); ++p) {
    const double q = (radial[p] - kLo) / step;
    if (m[p] != 0 || !(q >= 0.0 && q < static_cast<double>(n))) continue;
    const auto b = static_cast<std::size_t>(std::floor(q));
    sum[b] += correction[p] > 0.0 ? values[p] / correction[p] : 0.0;
    count[b] += 1.0;
  }
  EXPECT_EQ(*r.count, count);
  for (std::size_t b = 0; b < n; ++b) {
    EXPECT_EQ(r.radial[b], (static_cast<double>(b) + 0.5) * step + kLo);
    if (c.kind == MethodKind::Histogram) {
      EXPECT_EQ(r.intensity[b], count[b] == 0.0 ? 0.0 : sum[b] / count[b]) << "bin " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, DirectCount,
                         ::testing::Values(DirectCase{"histogram", MethodKind::Histogram, 5},
                                           DirectCase{"counting", MethodKind::Counting, 3}),
                         [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

// The module's integrators keep their behaviour: without range_everywhere a
// cake and the histogram span the detector whatever the range.
TEST(RangeEverywhere, OffForTheModule) {
  const std::vector<double> values = image();
  const ImageSlice im{values, kRows, kCols};
  for (MethodKind kind : {MethodKind::Counting, MethodKind::PixelSplit, MethodKind::Histogram}) {
    IntegratorCore plain(detector()), with_range(detector());
    plain.method = with_range.method = {kind, 0};
    with_range.radial_range = std::pair{kLo, kHi};
    const auto a = std::get<Result2d>(integrate(plain, im, Request::of_cake(12, 8, false)));
    const auto b = std::get<Result2d>(integrate(with_range, im, Request::of_cake(12, 8, false)));
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.radial, b.radial);
    EXPECT_FALSE(b.count.has_value());
  }
}

TEST(RangeEverywhere, CountsComeWithMeansOnly) {
  auto core = ranged_core({MethodKind::Counting, 0}, std::nullopt);
  const std::vector<double> values = image();
  EXPECT_THROW(integrate(*core, {values, kRows, kCols}, counted(Request::pattern(5, false, Output::Raw))),
               InvalidValue);
}

}  // namespace
}  // namespace velquist::integration
