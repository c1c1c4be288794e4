#include "calibration/massif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "calibration/detail/rank.hpp"
#include "calibration/random.hpp"
#include "core/error.hpp"

namespace velquist::calibration {
namespace {

struct TestImage {
  std::vector<double> values;
  std::size_t rows, cols;

  TestImage(std::size_t r, std::size_t c, double fill = 0.0) : values(r * c, fill), rows(r), cols(c) {}
  double& operator()(std::size_t r, std::size_t c) { return values[r * cols + c]; }
  ImageView view() const { return {values.data(), rows, cols}; }
};

TestImage noise_image(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  TestImage img(rows, cols);
  SplitMix64 rng(seed);
  for (double& v : img.values) v = static_cast<double>(rng.next() >> 11) * 0x1p-53;
  return img;
}

// The filter's kernel on a line of n pixels, as its definition reads: the
// radius is ceil(4σ), but at most n − 1.
std::vector<double> reference_kernel(double sigma, long n) {
  const long radius = std::min(static_cast<long>(std::min(std::ceil(4.0 * sigma), 1e9)), n - 1);
  std::vector<double> w(2 * radius + 1);
  double sum = 0.0;
  for (long i = 0; i <= 2 * radius; ++i) {
    const auto off_sq = static_cast<double>((i - radius) * (i - radius));
    w[i] = i == radius ? 1.0 : std::exp(-off_sq / (2.0 * sigma * sigma));  // exp(0), even if 2σ² is 0
    sum += w[i];
  }
  for (double& x : w) x /= sum;
  return w;
}

// Source of offset j on a line of n pixels: mirrored without repeating the
// edge pixel, then clamped.
long reference_mirror(long j, long n) {
  if (j < 0) j = -j;
  if (j >= n) j = 2 * n - j - 2;
  return std::min(std::max(j, 0L), n - 1);
}

// The background filter written out term by term.
std::vector<double> reference_background(const TestImage& img, double sigma) {
  const auto kernel = [sigma](long n) { return reference_kernel(sigma, n); };
  const auto m = [](long j, long n) { return static_cast<std::size_t>(reference_mirror(j, n)); };
  const long rows = static_cast<long>(img.rows), cols = static_cast<long>(img.cols);
  const std::vector<double> w_row = kernel(cols), w_col = kernel(rows);
  const long r_row = static_cast<long>(w_row.size() / 2), r_col = static_cast<long>(w_col.size() / 2);
  std::vector<double> pass1(img.values.size()), out(img.values.size());
  for (long r = 0; r < rows; ++r) {
    for (long c = 0; c < cols; ++c) {
      double s = 0.0;
      for (long i = 0; i <= 2 * r_row; ++i) s += w_row[i] * img.values[r * cols + m(c - r_row + i, cols)];
      pass1[r * cols + c] = s;
    }
  }
  for (long r = 0; r < rows; ++r) {
    for (long c = 0; c < cols; ++c) {
      double s = 0.0;
      for (long i = 0; i <= 2 * r_col; ++i) s += w_col[i] * pass1[m(r - r_col + i, rows) * cols + c];
      out[r * cols + c] = s;
    }
  }
  return out;
}

struct FilterCase {
  const char* name;
  std::size_t rows, cols;
  double sigma;
};

class BackgroundFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(BackgroundFilter, MatchesTheDefinitionBitForBit) {
  const FilterCase& c = GetParam();
  const TestImage img = noise_image(c.rows, c.cols, 7);
  EXPECT_EQ(background_filter(img.view(), c.sigma), reference_background(img, c.sigma));
}

INSTANTIATE_TEST_SUITE_P(
    Massif, BackgroundFilter,
    ::testing::Values(FilterCase{"small_sigma", 9, 11, 0.7},
                      FilterCase{"kernel_wider_than_image", 6, 5, 2.0},  // radius cut to the extent
                      FilterCase{"kernel_wider_along_one_axis", 40, 5, 2.0},
                      FilterCase{"huge_sigma", 7, 9, 1e6},  // would be 8e6 taps per pixel
                      FilterCase{"sigma_beyond_any_count", 7, 9, 1e300},
                      FilterCase{"sigma_squared_underflows", 5, 6, 1e-200},
                      FilterCase{"single_row", 1, 13, 1.0},
                      FilterCase{"single_column", 13, 1, 1.0},
                      FilterCase{"single_pixel", 1, 1, 3.0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BackgroundFilterMirror, EdgeTapsMirrorWithoutRepeatingTheEdge) {
  // σ = 0.25 gives R = 1: out[0] = w0·x[1] + w1·x[0] + w2·x[1].
  TestImage img(1, 3);
  img(0, 0) = 1.0, img(0, 1) = 10.0, img(0, 2) = 100.0;
  const double e = std::exp(-1.0 / (2.0 * 0.0625));
  const double w0 = e / (e + 1.0 + e), w1 = 1.0 / (e + 1.0 + e);
  const auto out = background_filter(img.view(), 0.25);
  EXPECT_DOUBLE_EQ(out[0], w0 * 10.0 + w1 * 1.0 + w0 * 10.0);
  EXPECT_DOUBLE_EQ(out[2], w0 * 10.0 + w1 * 100.0 + w0 * 10.0);
}

TEST(BackgroundFilterNan, NanPixelsAreLeftOutAndDoNotSpread) {
  TestImage img = noise_image(20, 20, 3);
  const auto plain = background_filter(img.view(), 1.0);  // R = 4
  img(10, 10) = std::nan("");
  const auto out = background_filter(img.view(), 1.0);
  for (std::size_t r = 0; r < 20; ++r) {
    for (std::size_t c = 0; c < 20; ++c) {
      ASSERT_TRUE(std::isfinite(out[r * 20 + c])) << r << "," << c;
      const bool outside_window = r < 6 || r > 14 || c < 6 || c > 14;
      if (outside_window) {
        EXPECT_EQ(out[r * 20 + c], plain[r * 20 + c]);
      }
    }
  }
  // Renormalised over the remaining taps: a NaN in a constant image leaves
  // the constant.
  TestImage flat(5, 5, 2.0);
  flat(2, 2) = std::nan("");
  for (const double v : background_filter(flat.view(), 0.5)) EXPECT_NEAR(v, 2.0, 1e-14);  // a few roundings of the weight sums
}

// The NaN-aware filter as its definition reads: in each pass, a tap on a
// NaN or infinite sample is left out of the sum and of the weight (both
// summed in tap order from 0), and an output whose window left one out is
// sum / weight.
std::vector<double> reference_background_skipping_nan(const TestImage& img, double sigma) {
  // One pass along lines of n samples, sample j of line l at src[l·line + j·step].
  const auto pass = [&](const std::vector<double>& src, long lines, long n, long line, long step) {
    const std::vector<double> w = reference_kernel(sigma, n);
    const long radius = static_cast<long>(w.size() / 2);
    std::vector<double> out(src.size());
    for (long l = 0; l < lines; ++l) {
      for (long k = 0; k < n; ++k) {
        double sum = 0.0, weight = 0.0;
        bool skipped = false;
        for (long i = 0; i <= 2 * radius; ++i) {
          const double x = src[l * line + reference_mirror(k - radius + i, n) * step];
          if (!std::isfinite(x)) {
            skipped = true;
            continue;
          }
          sum += w[i] * x;
          weight += w[i];
        }
        out[l * line + k * step] = skipped ? sum / weight : sum;
      }
    }
    return out;
  };
  const long rows = static_cast<long>(img.rows), cols = static_cast<long>(img.cols);
  return pass(pass(img.values, rows, cols, cols, 1), cols, rows, 1, cols);
}

// Missing pixels as a detector frame has them: gap rows and columns between
// modules, scattered dead or saturated pixels, a beam stop wider than the
// kernel (which leaves rows of the first pass partly missing), whole missing
// bands.
enum class Holes { none, module_gaps, scattered, beam_stop, top_third, last_column_inf, all, one };

struct SkippingCase {
  const char* name;
  std::size_t rows, cols;
  Holes holes;
};

void PrintTo(const SkippingCase& c, std::ostream* os) { *os << c.name; }

TestImage image_with_holes(const SkippingCase& c) {
  TestImage img = noise_image(c.rows, c.cols, 11);
  SplitMix64 rng(5);
  const double nan = std::nan("");
  for (std::size_t r = 0; r < c.rows; ++r) {
    for (std::size_t col = 0; col < c.cols; ++col) {
      double& v = img(r, col);
      switch (c.holes) {
        case Holes::none:
          break;
        case Holes::module_gaps:
          if (r % 40 >= 35 || col % 50 >= 47) v = nan;
          break;
        case Holes::scattered:
          if (rng.index(40) == 0) v = rng.index(3) == 0 ? HUGE_VAL : nan;
          break;
        case Holes::beam_stop:
          if (r >= c.rows / 4 && r < c.rows / 2 && col >= c.cols / 5 && col < c.cols / 2) v = nan;
          break;
        case Holes::top_third:
          if (3 * r < c.rows) v = nan;
          break;
        case Holes::last_column_inf:
          if (col + 1 == c.cols) v = -HUGE_VAL;
          break;
        case Holes::all:
          v = nan;
          break;
        case Holes::one:
          if (r == c.rows / 2 && col == c.cols / 3) v = nan;
          break;
      }
    }
  }
  return img;
}

// Where two results first differ in their bits (NaN included), as a
// message; empty when they are the same.
std::string first_difference(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (std::memcmp(&got[k], &want[k], sizeof(double)) != 0) {
      return "at " + std::to_string(k) + ": " + std::to_string(got[k]) + " != " + std::to_string(want[k]);
    }
  }
  return "";
}

const char* isa_name(detail::Isa isa) {
  switch (isa) {
    case detail::Isa::avx2:
      return "avx2";
    case detail::Isa::avx512f:
      return "avx512f";
    case detail::Isa::baseline:
      break;
  }
  return "baseline";
}

class BackgroundFilterKernels : public ::testing::TestWithParam<std::tuple<SkippingCase, detail::Isa>> {};

// Every instruction set's kernels give the definition's bits (NaN outputs
// included) and so each other's.
TEST_P(BackgroundFilterKernels, MatchTheDefinitionBitForBit) {
  const auto& [c, isa] = GetParam();
  if (!detail::isa_supported(isa)) GTEST_SKIP() << "this CPU lacks " << isa_name(isa);
  const TestImage img = image_with_holes(c);
  for (const double sigma : {0.3, 0.7, 5.0, 1e4}) {  // 1e4: a kernel wider than the image
    const auto want = img.values.empty() ? std::vector<double>{} : reference_background_skipping_nan(img, sigma);
    EXPECT_EQ(first_difference(background_filter_using(img.view(), sigma, isa), want), "") << "sigma " << sigma;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Massif, BackgroundFilterKernels,
    ::testing::Combine(
        ::testing::Values(SkippingCase{"finite", 83, 101, Holes::none},
                          SkippingCase{"module_gaps", 83, 101, Holes::module_gaps},
                          SkippingCase{"scattered_nan_and_inf", 83, 101, Holes::scattered},
                          SkippingCase{"beam_stop", 83, 101, Holes::beam_stop},
                          SkippingCase{"top_third_missing", 83, 101, Holes::top_third},
                          SkippingCase{"last_column_inf", 83, 101, Holes::last_column_inf},
                          SkippingCase{"all_missing", 19, 23, Holes::all},
                          SkippingCase{"one_missing", 83, 101, Holes::one},
                          SkippingCase{"narrow_gaps", 37, 5, Holes::scattered},
                          SkippingCase{"flat_gaps", 5, 37, Holes::module_gaps},
                          SkippingCase{"tiny", 3, 3, Holes::one},
                          SkippingCase{"single_row", 1, 200, Holes::scattered},
                          SkippingCase{"single_column", 200, 1, Holes::scattered},
                          SkippingCase{"two_rows", 2, 9, Holes::top_third},
                          SkippingCase{"empty", 0, 7, Holes::none}),
        ::testing::Values(detail::Isa::baseline, detail::Isa::avx2, detail::Isa::avx512f)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_" + isa_name(std::get<1>(i.param));
    });

// The threshold statistics as they read: plain moments of the finite values,
// replaced by median and 1.4826 · MAD (taken from fully sorted copies) when
// that spread is positive, then up to five rounds of 3σ clipping that stop
// on too few pixels, a zero spread or an unchanged count.
ResidualStats reference_residual_stats(const std::vector<double>& x) {
  const auto moments = [&x](double lo, double hi, std::size_t& n) {
    double sum = 0.0, sq = 0.0;
    n = 0;
    for (const double v : x) {
      if (std::isfinite(v) && v >= lo && v <= hi) sum += v, ++n;
    }
    const double mean = n ? sum / static_cast<double>(n) : 0.0;
    for (const double v : x) {
      if (std::isfinite(v) && v >= lo && v <= hi) sq += (v - mean) * (v - mean);
    }
    return std::pair{mean, n ? std::sqrt(sq / static_cast<double>(n)) : 0.0};
  };
  std::size_t count = 0;
  auto [mean, sd] = moments(-HUGE_VAL, HUGE_VAL, count);
  std::vector<double> sorted;
  for (const double v : x) {
    if (std::isfinite(v)) sorted.push_back(v);
  }
  if (!sorted.empty()) {
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double& v : sorted) v = std::fabs(v - median);
    std::sort(sorted.begin(), sorted.end());
    if (1.4826 * sorted[sorted.size() / 2] > 0.0) mean = median, sd = 1.4826 * sorted[sorted.size() / 2];
  }
  for (int round = 0; round < 5 && sd > 0.0; ++round) {
    std::size_t n = 0;
    const auto [m, s] = moments(mean - 3.0 * sd, mean + 3.0 * sd, n);
    if (n < 2 || !(s > 0.0)) break;
    const bool settled = n == count;
    mean = m, sd = s, count = n;
    if (settled) break;
  }
  return {mean, sd};
}

struct StatsCase {
  const char* name;
  std::vector<double> residual;
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> noise_values(std::size_t n, double scale, double offset) {
  std::vector<double> v(n);
  SplitMix64 rng(13);
  for (double& x : v) x = offset + scale * (static_cast<double>(rng.next() >> 11) * 0x1p-53 - 0.5);
  return v;
}

// Noise in [−1/2, 1/2) scaled by 2^e, e cycling over `span` exponents
// centred on 0: values in many histogram buckets, of both signs.
std::vector<double> over_exponents(std::size_t n, int span) {
  auto v = noise_values(n, 1.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::ldexp(v[i], static_cast<int>(i) % span - span / 2);
  return v;
}

// Whole numbers from −levels/2 up: many ties.
std::vector<double> integer_ties(std::size_t n, double levels) {
  auto v = noise_values(n, 1.0, 0.0);
  for (double& x : v) x = std::floor(x * levels);
  return v;
}

StatsCase with(const char* name, std::vector<double> v, std::initializer_list<std::pair<std::size_t, double>> set) {
  for (const auto& [i, x] : set) v[i] = x;
  return {name, std::move(v)};
}

class ResidualStatistics : public ::testing::TestWithParam<StatsCase> {};

TEST_P(ResidualStatistics, MatchTheDefinitionExactly) {
  const std::vector<double>& x = GetParam().residual;
  const ResidualStats got = robust_residual_stats(x), want = reference_residual_stats(x);
  EXPECT_EQ(got.centre, want.centre);
  EXPECT_EQ(got.spread, want.spread);
}

// Medians found in every kind of bucket: values spread over many binary
// exponents and both signs, ties (integer counts), exact zeros of both signs
// in the middle, a flat image, and what NaN and inf leave; heavy tails, where
// the result still depends on where the clipping started.
INSTANTIATE_TEST_SUITE_P(
    Massif, ResidualStatistics,
    ::testing::Values(
        StatsCase{"uniform_noise", noise_values(20001, 2.0, 0.0)},
        StatsCase{"offset_noise", noise_values(5000, 1e-3, 7.5)},
        StatsCase{"heavy_tails", [] {  // Cauchy-like
                    auto v = noise_values(10001, 1.0, 0.0);
                    for (double& x : v) x = std::tan(3.13 * x);
                    return v;
                  }()},
        StatsCase{"many_exponents", over_exponents(4000, 80)},
        StatsCase{"integer_ties", integer_ties(3001, 9.0)},
        StatsCase{"zeros_of_both_signs_in_the_middle", [] {
                    auto v = noise_values(1001, 2.0, 0.0);
                    for (std::size_t i = 0; i < v.size(); i += 3) v[i] = i % 2 ? -0.0 : 0.0;
                    return v;
                  }()},
        with("hot_inf_nan", noise_values(999, 1.0, 0.0), {{5, 65535.0}, {7, HUGE_VAL}, {9, -HUGE_VAL}, {11, std::nan("")}}),
        StatsCase{"flat", std::vector<double>(100, 3.0)},
        StatsCase{"mostly_flat", with("", std::vector<double>(100, -2.0), {{3, 1.0}, {50, -5.0}}).residual},
        StatsCase{"two_values", {1.0, 4.0}},
        StatsCase{"one_value", {2.5}},
        StatsCase{"all_nan", std::vector<double>(10, std::nan(""))},
        StatsCase{"empty", {}}),
    [](const auto& i) { return std::string(i.param.name); });

class ValueOfRank : public ::testing::TestWithParam<StatsCase> {};

// Against a full sort by the same order (−0 before +0), bit for bit, at
// every rank of small inputs and at the ends and middle of large ones.
TEST_P(ValueOfRank, MatchesTheSortedOrder) {
  const std::vector<double>& x = GetParam().residual;
  const auto key = [](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return b >> 63 ? ~b : b | (std::uint64_t{1} << 63);
  };
  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end(), [&](double a, double b) { return key(a) < key(b); });
  const std::size_t n = x.size();
  std::vector<std::size_t> ranks;
  for (std::size_t k = 0; k < n; k += n > 64 ? n / 16 : 1) ranks.push_back(k);
  ranks.insert(ranks.end(), {n / 2, n - 1});
  for (const std::size_t k : ranks) {
    const double got = detail::value_of_rank(n, k, [&](std::size_t i) { return x[i]; });
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(sorted[k])) << "rank " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Massif, ValueOfRank,
    ::testing::Values(
        StatsCase{"noise_both_signs", noise_values(5001, 2.0, 0.0)},
        StatsCase{"one_bucket", noise_values(2000, 1e-12, 1.0)},
        StatsCase{"many_exponents", over_exponents(3000, 2000)},
        StatsCase{"ties", integer_ties(999, 5.0)},
        StatsCase{"zeros_of_both_signs", {0.0, -0.0, 1.0, -0.0, 0.0, -1.0, 0.0, -0.0}},
        StatsCase{"infinities", {HUGE_VAL, 3.0, -HUGE_VAL, 0x1p-1074, -2.0, HUGE_VAL}},
        StatsCase{"all_equal", std::vector<double>(300, -7.25)},
        StatsCase{"single", {42.0}}),
    [](const auto& i) { return std::string(i.param.name); });

struct ClimbCase {
  const char* name;
  std::vector<double> pixels;  // 5 × 5, row-major
  std::size_t r0, c0, steps;
  double d1, d2;
};

class PeakClimb : public ::testing::TestWithParam<ClimbCase> {};

TEST_P(PeakClimb, ReachesTheMaximumWithParabolicOffset) {
  const ClimbCase& c = GetParam();
  const ImageView view{c.pixels.data(), 5, 5};
  const Point p = climb_to_peak(view, c.r0, c.c0, c.steps);
  EXPECT_DOUBLE_EQ(p.d1, c.d1);
  EXPECT_DOUBLE_EQ(p.d2, c.d2);
}

// Offsets: 0.5·(U − D)/(U + D − 2v) per axis, clamped to ±0.5.
INSTANTIATE_TEST_SUITE_P(
    Massif, PeakClimb,
    ::testing::Values(
        ClimbCase{"symmetric", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 4, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
                  2, 2, 4, 2.0, 2.0},
        ClimbCase{"asymmetric", {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  2, 2, 4, 2.0 + 0.5 * 2.0 / (2.0 - 8.0), 2.0 + 0.5 * 1.0 / (1.0 - 8.0)},
        ClimbCase{"flat_neighbourhood", std::vector<double>(25, 1.0), 2, 2, 4, 2.0, 2.0},
        ClimbCase{"uphill_then_stop", {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  1, 1, 10, 2.0 + 0.5 * 3.0 / (3.0 - 8.0), 3.0},
        ClimbCase{"budget_zero_stays", {0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  1, 1, 0, 1.0, 1.0 - 0.5},
        ClimbCase{"border_is_integer", {0, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  0, 1, 4, 0.0, 1.0},
        ClimbCase{"start_clamped_into_image", std::vector<double>(25, 0.0), 99, 99, 4, 4.0, 4.0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PeakClimbNan, NanNeighbourGivesNoOffsetOnThatAxis) {
  std::vector<double> px(25, 0.0);
  px[12] = 4.0, px[7] = std::nan(""), px[11] = 1.0;
  const Point p = climb_to_peak({px.data(), 5, 5}, 2, 2, 4);
  EXPECT_EQ(p.d1, 2.0);
  EXPECT_DOUBLE_EQ(p.d2, 2.0 + 0.5 * 1.0 / (1.0 - 8.0));
}

TEST(FindPeaksImage, SingleBrightPixelAndBorders) {
  TestImage img(40, 50, 1.0);
  EXPECT_TRUE(find_peaks_image(img.view(), std::nullopt, 3.0, 5000).empty());  // uniform: zero residual
  img(10, 20) = 100.0;
  img(0, 30) = 100.0;   // border rows and columns are never scanned
  img(25, 49) = 100.0;
  const auto peaks = find_peaks_image(img.view(), std::nullopt, 3.0, 5000);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0], (Point{10.0, 20.0}));
}

TEST(FindPeaksImage, CapAndScanOrder) {
  TestImage img(30, 30, 0.0);
  img(20, 5) = 50.0, img(5, 20) = 50.0, img(5, 8) = 50.0;
  const auto all = find_peaks_image(img.view(), 2.0, 3.0, 100);
  EXPECT_EQ(all, (std::vector<Point>{{5, 8}, {5, 20}, {20, 5}}));
  for (const std::size_t cap : {0u, 1u}) {
    EXPECT_EQ(find_peaks_image(img.view(), 2.0, 3.0, cap), (std::vector<Point>{{5, 8}})) << cap;
  }
}

TEST(FindPeaksImage, NanPixelsAreNeverPeaks) {
  TestImage img(30, 30, 1.0);
  for (std::size_t c = 0; c < 30; ++c) img(3, c) = std::nan("");
  img(15, 15) = 100.0;
  img(20, 10) = std::nan("");
  const auto peaks = find_peaks_image(img.view(), std::nullopt, 3.0, 5000);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0], (Point{15.0, 15.0}));
  TestImage all_nan(10, 10, std::nan(""));
  EXPECT_TRUE(find_peaks_image(all_nan.view(), std::nullopt, 3.0, 5000).empty());
}

TEST(FindPeaksImage, TinyOrEmptyImagesGiveNothing) {
  TestImage img(2, 50, 1.0);
  img(1, 10) = 9.0;
  EXPECT_TRUE(find_peaks_image(img.view(), std::nullopt, 3.0, 10).empty());
  EXPECT_TRUE(find_peaks_image(ImageView{nullptr, 0, 0}, std::nullopt, 3.0, 10).empty());
}

class ValleySizeRefused : public ::testing::TestWithParam<double> {};

TEST_P(ValleySizeRefused, BothPickers) {
  const TestImage img(10, 10, 1.0);
  for (const auto& call : {+[](const ImageView& v, double s) { find_peaks_image(v, s, 3.0, 10); },
                           +[](const ImageView& v, double s) { find_peaks_massif(v, 99, 99, s, 10, 1.0); }}) {
    try {
      call(img.view(), GetParam());
      FAIL() << "accepted " << GetParam();
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "valley_size must be positive");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Massif, ValleySizeRefused,
                         ::testing::Values(0.0, -1.0, std::nan(""), HUGE_VAL, -HUGE_VAL));

// A bright annulus (radius 12, centre (20, 20)) with a bump every few
// degrees on a dark background: one connected region holding many maxima.
TestImage ring_image() {
  TestImage img(41, 41, 0.0);
  for (std::size_t r = 0; r < 41; ++r) {
    for (std::size_t c = 0; c < 41; ++c) {
      const double dr = static_cast<double>(r) - 20.0, dc = static_cast<double>(c) - 20.0;
      const double rho = std::sqrt(dr * dr + dc * dc);
      const double phi = std::atan2(dc, dr);
      img(r, c) = std::exp(-(rho - 12.0) * (rho - 12.0) / 2.0) * (2.0 + std::cos(9.0 * phi));
    }
  }
  return img;
}

TEST(FindPeaksMassif, RingRegionSeedFirstAndDeduplicated) {
  const TestImage img = ring_image();
  const auto peaks = find_peaks_massif(img.view(), 32, 20, 5.0, 200, 3.0);
  ASSERT_GE(peaks.size(), 5u);
  EXPECT_NEAR(peaks[0].d1, 32.0, 0.5);  // the seed's own climb
  EXPECT_NEAR(peaks[0].d2, 20.0, 0.5);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double rho = std::hypot(peaks[i].d1 - 20.0, peaks[i].d2 - 20.0);
    EXPECT_NEAR(rho, 12.0, 1.5) << i;  // on the ring
    for (std::size_t j = 0; j < i; ++j) {
      const double a = peaks[i].d1 - peaks[j].d1, b = peaks[i].d2 - peaks[j].d2;
      EXPECT_GE(a * a + b * b, 9.0) << i << " vs " << j;
    }
  }
}

TEST(FindPeaksMassif, EmptyForSeedOutsideOrOnBackground) {
  const TestImage img = ring_image();
  EXPECT_TRUE(find_peaks_massif(img.view(), 20, 20, 5.0, 200, 1.0).empty());  // dark centre
  EXPECT_TRUE(find_peaks_massif(img.view(), 41, 0, 5.0, 200, 1.0).empty());
  EXPECT_TRUE(find_peaks_massif(img.view(), 0, 41, 5.0, 200, 1.0).empty());
}

TEST(FindPeaksMassif, CapCountsOnlyScanPeaks) {
  const TestImage img = ring_image();
  EXPECT_EQ(find_peaks_massif(img.view(), 32, 20, 5.0, 1, 3.0).size(), 2u);
  EXPECT_EQ(find_peaks_massif(img.view(), 32, 20, 5.0, 0, 3.0).size(), 2u);
  EXPECT_EQ(find_peaks_massif(img.view(), 32, 20, 5.0, 4, 3.0).size(), 4u);
}

TEST(FindPeaksMassif, NanPixelsCutTheRegionAndNeverAppear) {
  TestImage img = ring_image();
  for (std::size_t r = 0; r < 41; ++r) img(r, 20) = std::nan("");  // splits the ring in two halves
  const auto peaks = find_peaks_massif(img.view(), 32, 22, 5.0, 200, 3.0);
  ASSERT_FALSE(peaks.empty());
  for (const Point& p : peaks) {
    ASSERT_TRUE(std::isfinite(p.d1) && std::isfinite(p.d2));
    EXPECT_GT(p.d2, 20.0);  // only the seed's half
  }
  EXPECT_TRUE(find_peaks_massif(img.view(), 32, 20, 5.0, 200, 3.0).empty());  // NaN seed
}

}  // namespace
}  // namespace velquist::calibration
