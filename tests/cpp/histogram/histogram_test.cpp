// Histogram binning rules on small arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/pool.hpp"
#include "histogram/histogram.hpp"

namespace velquist::histogram {
namespace {

// Borrows each vector's storage, so the vectors must outlive the returned inputs. The pixel count
// comes from radial alone, so the other arrays need at least that many elements, and a missing
// mask is passed as null.
HistogramInputs inputs(const std::vector<double>& radial, const std::vector<double>& values,
                       const std::vector<double>& correction, const std::vector<std::uint8_t>* mask = nullptr) {
  return {radial.data(), values.data(), correction.data(), mask ? mask->data() : nullptr, radial.size()};
}

// Range 0…180 over 2 bins gives width 90 and centres 45 and 135. Pixel 90 sits on the edge and
// goes to bin 1 together with 180, so bin 0 holds the mean 1 and bin 1 the mean (2 + 4) / 2 = 3.
TEST(Histogram, TopPixelLandsInLastBinWhateverTheUnit) {
  // In degrees 180 + 10ε == 180: only the clamp keeps the top pixel in range.
  const std::vector<double> radial = {0.0, 90.0, 180.0};
  const std::vector<double> values = {1.0, 2.0, 4.0}, ones = {1.0, 1.0, 1.0};
  const pattern::Result1d r = histogram_1d(inputs(radial, values, ones), 2);
  EXPECT_EQ(r.radial, (std::vector<double>{45.0, 135.0}));
  EXPECT_EQ(r.intensity, (std::vector<double>{1.0, 3.0}));
}

// One row of the empty-bin table; name becomes the suffix of the generated test name.
struct EmptyBinCase {
  const char* name;
  // Passes an all-zero mask, which masks no pixel but still means a mask is given.
  bool masked;
  bool errors;
  bool nan;  // expected intensity of the empty bin: NaN, else 0
};

class EmptyBins : public ::testing::TestWithParam<EmptyBinCase> {};

TEST_P(EmptyBins, FollowTheMaskAndErrorRules) {
  const EmptyBinCase& c = GetParam();
  const std::vector<double> radial = {0.0, 0.1, 2.9, 3.0};  // bin 1 of 3 stays empty
  const std::vector<double> values = {1.0, 1.0, 1.0, 1.0}, ones = {1.0, 1.0, 1.0, 1.0};
  const std::vector<std::uint8_t> zeros(4, 0);
  const HistogramInputs in = inputs(radial, values, ones, c.masked ? &zeros : nullptr);
  // Only the plain call without any mask leaves the empty bin NaN. An all-zero mask or the error
  // variant turns it into 0, and the error of an empty bin is 0 in both error cases.
  const pattern::Result1d r = c.errors ? histogram_1d_with_errors(in, 3) : histogram_1d(in, 3);
  EXPECT_EQ(std::isnan(r.intensity[1]), c.nan);
  if (!c.nan) {
    EXPECT_EQ(r.intensity[1], 0.0);
  }
  if (c.errors) {
    EXPECT_EQ((*r.errors)[1], 0.0);
  }
  // Pixels 0.0 and 0.1 share bin 0 in every case, so its mean of two ones stays 1.
  EXPECT_EQ(r.intensity[0], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Histogram, EmptyBins,
                         ::testing::Values(EmptyBinCase{"no_mask", false, false, true},
                                           EmptyBinCase{"all_zero_mask", true, false, false},
                                           EmptyBinCase{"errors", false, true, false},
                                           EmptyBinCase{"errors_masked", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Histogram, CorrectionsErrorsAndMaskedRange) {
  // Pixel 1 has correction 0: it counts, with value 0. Pixel 2 is negative:
  // value counted, variance 0. Pixel 4 is masked but still sets the range.
  const std::vector<double> radial = {0.0, 0.5, 0.9, 1.5, 4.0};
  const std::vector<double> values = {4.0, 7.0, -2.0, 9.0, 100.0};
  const std::vector<double> correction = {2.0, 0.0, 1.0, 0.5, 1.0};
  const std::vector<std::uint8_t> mask = {0, 0, 0, 0, 1};
  const pattern::Result1d r = histogram_1d_with_errors(inputs(radial, values, correction, &mask), 2);
  // Bins of width 2: bin 0 holds pixels 0..3 (values 2, 0, −2, 18), bin 1 nothing unmasked.
  EXPECT_EQ(r.intensity, (std::vector<double>{18.0 / 4.0, 0.0}));
  // Variances 4/4 + 0 + 0 + 9/0.25 = 37 over 4².
  EXPECT_EQ(*r.errors, (std::vector<double>{std::sqrt(37.0 / 16.0), 0.0}));
  // The top edge is 4 + 10ε, set by the masked pixel at 4. That makes the bin width (4 + 10ε) / 2,
  // and bin 1's centre sits 1.5 widths above 0.
  EXPECT_EQ(r.radial[1], 1.5 * ((4.0 + 2.220446049250313e-15) / 2.0));
}

// Golden-ratio steps spread 200000 radii over 0…3 into 997 bins. One and two worker threads must
// give identical bits, so the way the work is split cannot change any sum.
TEST(Histogram, SameBitsForAnyPoolSize) {
  const std::size_t n = 200000;
  std::vector<double> radial(n), values(n), correction(n);
  for (std::size_t p = 0; p < n; ++p) {
    radial[p] = std::fmod(p * 0.618033988749895, 1.0) * 3.0;
    values[p] = 10.0 + std::sin(p * 0.01) * 5.0;
    correction[p] = 0.7 + 0.3 * std::cos(p * 0.003);
  }
  auto run = [&](int threads) {
    velquist::core::Arena arena(threads);
    return arena.execute([&] { return histogram_1d_with_errors(inputs(radial, values, correction), 997); });
  };
  const auto one = run(1), two = run(2);
  EXPECT_EQ(one.intensity, two.intensity);
  EXPECT_EQ(*one.errors, *two.errors);
}

}  // namespace
}  // namespace velquist::histogram
