// Table kernels on small hand-made tables whose sums can be checked by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/pool.hpp"
#include "lut/integrate.hpp"
#include "lut/pixel_order.hpp"
#include "lut/row_wise.hpp"

namespace velquist::lut {
namespace {

// Four pixels; rows: 0 = pixels 0 and 1, 1 = empty, 2 = pixels 2 and 3.
Lut1d hand_table(bool weighted) {
  // Three rows over four pixels in CSR form: row r holds entries row_ptr[r] up to row_ptr[r+1], so
  // row 1, running from 2 to 2, has no entries. Without weights the vector stays empty and each
  // entry counts once.
  Lut1d t;
  t.row_ptr = {0, 2, 2, 4};
  t.col_idx = {0, 1, 2, 3};
  if (weighted) t.weights = {0.25, 0.75, 0.5, 0.5};
  t.radial_min = 1.0;
  // With radial_min 1.0 and step 0.5 the bin centres are 1.0 + (r + 0.5)·0.5 = 1.25, 1.75 and
  // 2.25, as MatchHandSums checks.
  t.radial_step = 0.5;
  return t;
}

// Each row's normalisation sums weight × correction, so pixel 1's correction of 2 doubles its
// share of N.
const std::vector<double> kValues = {2.0, 4.0, 6.0, 8.0};
const std::vector<double> kCorrection = {1.0, 2.0, 0.5, 1.0};

PixelData pixels(const std::vector<double>& values, const std::vector<double>& correction,
                 const std::vector<std::uint8_t>* mask = nullptr) {
  // No mask passes a null pointer. The pixel count comes from values, so correction and mask must
  // be at least that long.
  return {values.data(), correction.data(), mask ? mask->data() : nullptr, values.size()};
}

struct MeanCase {
  const char* name;
  bool weighted;
  // Any nonzero byte masks its pixel; the cases use 1, 7 and 255.
  std::vector<std::uint8_t> mask;  // empty: no mask
  std::vector<double> intensity;
  std::vector<double> errors;
};

class Means : public ::testing::TestWithParam<MeanCase> {};

TEST_P(Means, MatchHandSums) {
  const MeanCase& c = GetParam();
  const Lut1d t = hand_table(c.weighted);
  const PixelData px = pixels(kValues, kCorrection, c.mask.empty() ? nullptr : &c.mask);
  const pattern::Result1d plain = apply_1d(t, px);
  const pattern::Result1d with_errors = apply_1d_with_errors(t, px);
  // The radial axis depends only on the table, not on the mask or the weights.
  EXPECT_EQ(plain.radial, (std::vector<double>{1.25, 1.75, 2.25}));
  EXPECT_FALSE(plain.errors);
  ASSERT_TRUE(with_errors.errors);
  for (std::size_t r = 0; r < 3; ++r) {
    // Both sides are one or two roundings of the same sums.
    EXPECT_DOUBLE_EQ(plain.intensity[r], c.intensity[r]) << "row " << r;
    // Exact equality: adding errors must not change how the intensity is summed.
    EXPECT_EQ(with_errors.intensity[r], plain.intensity[r]) << "row " << r;
    EXPECT_DOUBLE_EQ((*with_errors.errors)[r], c.errors[r]) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Means,
    ::testing::Values(
        // S = 0.25·2 + 0.75·4 = 3.5, N = 0.25·1 + 0.75·2 = 1.75; V = 0.0625·2 + 0.5625·4.
        MeanCase{"weighted", true, {}, {2.0, 0.0, 7.0 / 0.75},
                 {std::sqrt(2.375 / (1.75 * 1.75)), 0.0, std::sqrt(3.5 / (0.75 * 0.75))}},
        // Pixel 3 masked: row 2 holds pixel 2 alone, S = 3, N = 0.25, V = 0.25·6.
        MeanCase{"weighted_masked", true, {0, 0, 0, 7}, {2.0, 0.0, 12.0},
                 {std::sqrt(2.375 / (1.75 * 1.75)), 0.0, std::sqrt(24.0)}},
        // Without weights: S = 6, N = 3, V = 6.
        MeanCase{"counting", false, {}, {2.0, 0.0, 14.0 / 1.5},
                 {std::sqrt(6.0 / 9.0), 0.0, std::sqrt(14.0 / 2.25)}},
        // Every pixel of row 0 masked: an empty row.
        MeanCase{"counting_all_masked", false, {1, 255, 0, 0}, {0.0, 0.0, 14.0 / 1.5},
                 {0.0, 0.0, std::sqrt(14.0 / 2.25)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kernels, RawSumsAreUndivided) {
  const std::vector<std::uint8_t> mask = {0, 0, 0, 1};
  // The raw kernel returns the undivided sums: signal S, normalisation N, variance V and count.
  // Count is the sum of weights: 0.25 + 0.75 = 1 in row 0, and 0.5 for pixel 2 alone in row 2.
  const pattern::RawResult1d r = apply_1d_raw_with_variance(hand_table(true), pixels(kValues, kCorrection, &mask));
  EXPECT_EQ(r.signal, (std::vector<double>{3.5, 0.0, 3.0}));
  EXPECT_EQ(r.normalization, (std::vector<double>{1.75, 0.0, 0.25}));
  EXPECT_EQ(r.count, (std::vector<double>{1.0, 0.0, 0.5}));
  EXPECT_EQ(*r.variance, (std::vector<double>{2.375, 0.0, 1.5}));
  // Without weights, count is the number of entries in the row; this kernel leaves variance
  // disengaged.
  const pattern::RawResult1d counts = apply_1d_raw(hand_table(false), pixels(kValues, kCorrection));
  EXPECT_EQ(counts.count, (std::vector<double>{2.0, 0.0, 2.0}));
  EXPECT_FALSE(counts.variance);
}

TEST(Kernels, NonFiniteValuesAndZeroCorrections) {
  const Lut1d t = hand_table(true);
  const std::vector<double> values = {NAN, 4.0, 6.0, 8.0};
  // Pixels 2 and 3 have correction 0, so row 2's N is 0 and its corrected values I / c are not
  // finite.
  const std::vector<double> correction = {1.0, 2.0, 0.0, 0.0};
  const PixelData px = pixels(values, correction);
  const pattern::Result1d mean = apply_1d(t, px);
  EXPECT_TRUE(std::isnan(mean.intensity[0]));  // a NaN pixel poisons its bin
  EXPECT_EQ(mean.intensity[2], 0.0);           // N = 0
  // Unlike apply_1d, the spread kernel drops entries whose value or corrected value is not finite.
  // A row left with no usable entry gets a NaN spread, and so does the empty row 1.
  const pattern::Result1d spread = apply_1d_spread(t, px, nullptr);
  EXPECT_EQ(spread.intensity[0], 3.0 / 1.5);   // the NaN pixel is left out
  EXPECT_EQ((*spread.azimuthal_std)[0], 0.0);  // one usable pixel
  EXPECT_EQ(spread.intensity[2], 0.0);         // no usable pixel: empty
  EXPECT_TRUE(std::isnan((*spread.azimuthal_std)[2]));
  EXPECT_TRUE(std::isnan((*spread.azimuthal_std)[1]));
}

TEST(Kernels, SpreadIsWeightedPopulationDeviation) {
  // Corrected values 1 and 3 with weights u = c·w = 0.5 each: mean 2, spread 1.
  Lut1d t;
  t.row_ptr = {0, 2, 4};
  t.col_idx = {0, 1, 2, 3};
  t.weights = {0.5, 0.5, 0.5, 0.5};
  const std::vector<double> values = {1.0, 3.0, 5.0, 5.0};
  const std::vector<double> correction = {1.0, 1.0, 1.0, 1.0};
  const std::vector<double> variances = {1.0, 3.0, 5.0, 5.0};
  // The variances array replaces the values only in the error. Row 0 gives √(0.25·1 + 0.25·3) / 1
  // = 1 and row 1 gives √(0.25·5 + 0.25·5) = √2.5.
  const pattern::Result1d r = apply_1d_spread(t, pixels(values, correction), variances.data());
  EXPECT_EQ(r.intensity, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(*r.azimuthal_std, (std::vector<double>{1.0, 0.0}));  // equal values: spread 0
  EXPECT_EQ(*r.errors, (std::vector<double>{1.0, std::sqrt(2.5)}));
}

// Values far beyond 1e150 square past the largest double; their spread is
// still finite and both kernels (row-wise and pixel-ordered) must give it.
struct HugeSpreadCase {
  const char* name;
  double scale;
};

class HugeSpread : public ::testing::TestWithParam<HugeSpreadCase> {};

TEST_P(HugeSpread, StaysFinite) {
  const double s = GetParam().scale;
  Lut1d t;
  t.row_ptr = {0, 2, 4};
  t.col_idx = {0, 1, 2, 3};
  t.weights = {0.5, 0.5, 0.5, 0.5};
  // Row 0: corrected values 1·s and 3·s; row 1: −s and s (mean 0).
  const std::vector<double> values = {1.0 * s, 3.0 * s, -s, s};
  const std::vector<double> correction = {1.0, 1.0, 1.0, 1.0};
  const PixelData px = pixels(values, correction);
  const pattern::Result1d rows = apply_1d_spread(t, px, nullptr);
  EXPECT_DOUBLE_EQ((*rows.azimuthal_std)[0], s);
  EXPECT_DOUBLE_EQ((*rows.azimuthal_std)[1], s);
  EXPECT_DOUBLE_EQ(rows.intensity[0], 2.0 * s);
  // One part, so the pixel-ordered kernel covers the whole table. pixel_order_table gives an empty
  // result when a table cannot be reordered, hence the ASSERT.
  const auto order = pixel_order_table(t, 1);
  ASSERT_TRUE(order);
  pattern::Result1d ordered;
  // The third argument is false here and true in the PixelOrder test. There the row-wise reference
  // gets variances equal to each value clamped at zero.
  apply_spread(*order, px, false, ordered);
  EXPECT_EQ(*ordered.azimuthal_std, *rows.azimuthal_std);
}

INSTANTIATE_TEST_SUITE_P(Kernels, HugeSpread,
                         ::testing::Values(HugeSpreadCase{"ordinary", 1.0}, HugeSpreadCase{"e160", 1e160},
                                           HugeSpreadCase{"e300", 1e300}, HugeSpreadCase{"max_over_4", 4.4e307}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Kernels, ScalingARowsWeightsChangesNothing) {
  // A factor of 2 is exact, so the comparison can be exact too.
  Lut1d scaled = hand_table(true);
  // Intensity S / N and error √V / N both stay the same: S and N double, while V quadruples, so √V
  // doubles.
  for (double& w : scaled.weights) w *= 2.0;
  const PixelData px = pixels(kValues, kCorrection);
  const auto a = apply_1d_with_errors(hand_table(true), px);
  const auto b = apply_1d_with_errors(scaled, px);
  EXPECT_EQ(a.intensity, b.intensity);
  EXPECT_EQ(*a.errors, *b.errors);
}

TEST(Kernels, TwoDimensionalRowsInTableOrder) {
  Lut2d t;
  // Copies only the Csr part of the 1-D table (row_ptr, col_idx and weights). With 3 radial × 1
  // azimuthal bins the 2-D rows are the same three rows, so the results must match exactly.
  static_cast<Csr&>(t) = hand_table(true);
  t.n_radial = 3;
  t.n_azimuthal = 1;
  const PixelData px = pixels(kValues, kCorrection);
  EXPECT_EQ(apply_2d(t, px).intensity, apply_1d(hand_table(true), px).intensity);
  EXPECT_EQ(*apply_2d_with_errors(t, px).errors, *apply_1d_with_errors(hand_table(true), px).errors);
}

TEST(Kernels, SameBitsForAnyPoolSize) {
  // Many rows of uneven length, so that the row range really is split.
  Lut1d t;
  std::vector<double> values(5000), correction(5000);
  t.row_ptr.push_back(0);
  for (std::uint32_t p = 0; p < 5000; ++p) {
    values[p] = std::sin(p * 0.37) * 100.0 + 50.0;
    correction[p] = 0.5 + 0.5 * std::cos(p * 0.11);
    t.col_idx.push_back(p);
    t.weights.push_back(0.1 + (p % 7) * 0.13);
    // A row closes after every 13th pixel, giving 384 rows of 13 entries. The closing push after
    // the loop leaves a last row of 8.
    if (p % 13 == 12) t.row_ptr.push_back(t.col_idx.size());
  }
  t.row_ptr.push_back(t.col_idx.size());
  const PixelData px = pixels(values, correction);
  // The kernels the engine runs: parts of the pixel-ordered table in parallel.
  auto run = [&](int threads) {
    // An arena with the given thread count. execute runs the lambda inside it and returns the
    // lambda's result, so the table is built and applied under that pool.
    velquist::core::Arena arena(threads);
    return arena.execute([&] {
      // Nine parts, so two threads have parts to share. One and two threads must give identical
      // bits, and both must equal the row-wise kernel.
      const auto order = pixel_order_table(t, 9);
      std::vector<double> intensity(t.n_rows()), errors(t.n_rows());
      // Passes no precomputed RowNorms; the PixelOrder test checks that both choices give the same
      // bits.
      apply_means(*order, px, nullptr, intensity.data(), errors.data());
      return std::make_pair(intensity, errors);
    });
  };
  const auto one = run(1), two = run(2);
  EXPECT_EQ(one.first, two.first);
  EXPECT_EQ(one.second, two.second);
  EXPECT_EQ(one.first, apply_1d_with_errors(t, px).intensity);
}

// Equal to the bit, NaNs included.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bit patterns treats two NaNs with the same payload as equal and tells 0.0 from
    // -0.0, neither of which operator== on doubles does.
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

TEST(PixelOrder, SameBitsAsTheRowWiseKernels) {
  const std::size_t n = 6000;
  std::vector<double> values(n), correction(n), variances(n);
  std::vector<std::uint8_t> mask(n);
  for (std::size_t p = 0; p < n; ++p) {
    // Every 97th value is NaN, every 89th correction is 0 and every 23rd pixel is masked.
    // Non-finite, zero-correction and masked entries therefore all occur among the 6000 pixels.
    values[p] = p % 97 == 0 ? NAN : 50.0 + 40.0 * std::sin(p * 0.37);
    correction[p] = p % 89 == 0 ? 0.0 : 0.5 + 0.4 * std::cos(p * 0.11);
    // NaN > 0.0 is false, so NaN pixels get variance 0.
    variances[p] = values[p] > 0.0 ? values[p] : 0.0;
    mask[p] = p % 23 == 0;
  }
  for (bool weighted : {false, true}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::string(weighted ? "weighted" : "counting") + (masked ? ", masked" : ""));
      const Lut1d t = pieces_table(n, weighted);
      const auto order = pixel_order_table(t, 7);
      ASSERT_TRUE(order);
      // With 7 parts requested, the table must come back in more than 5 parts, so the comparisons
      // below cross part boundaries.
      ASSERT_GT(order->parts.size(), 5u);  // rows really are cut into parts
      const PixelData px = pixels(values, correction, masked ? &mask : nullptr);
      // The row norms N and K computed from the row-wise table and from the pixel-ordered one must
      // agree to the bit.
      const RowNorms rows = row_norms(t, px), pix = row_norms(*order, px);
      EXPECT_TRUE(same_bits(rows.N, pix.N));
      EXPECT_TRUE(same_bits(rows.K, pix.K));
      // Runs once with no precomputed norms (null) and once with the pix norms from above; both
      // runs must match the same row-wise reference.
      for (const RowNorms* norms : {static_cast<const RowNorms*>(nullptr), &pix}) {
        const auto ref = apply_1d_with_errors(t, px);
        std::vector<double> intensity(t.n_rows()), errors(t.n_rows());
        apply_means(*order, px, norms, intensity.data(), errors.data());
        EXPECT_TRUE(same_bits(intensity, ref.intensity));
        EXPECT_TRUE(same_bits(errors, *ref.errors));
        const auto raw_ref = apply_1d_raw_with_variance(t, px);
        pattern::RawResult1d raw;
        // Engages the optional before the call so that *raw.variance below holds a value to
        // compare.
        raw.variance.emplace();
        apply_raw(*order, px, norms, raw);
        EXPECT_TRUE(same_bits(raw.signal, raw_ref.signal));
        EXPECT_TRUE(same_bits(raw.normalization, raw_ref.normalization));
        EXPECT_TRUE(same_bits(raw.count, raw_ref.count));
        EXPECT_TRUE(same_bits(*raw.variance, *raw_ref.variance));
      }
      if (masked) {
        // Dropping the masked entries is the same as skipping them.
        const PixelOrderTable kept = without_masked(*order, mask.data());
        const PixelData open = pixels(values, correction);
        std::vector<double> intensity(t.n_rows()), errors(t.n_rows());
        apply_means(kept, open, nullptr, intensity.data(), errors.data());
        const auto ref = apply_1d_with_errors(t, px);
        EXPECT_TRUE(same_bits(intensity, ref.intensity));
        EXPECT_TRUE(same_bits(errors, *ref.errors));
      }
      const auto spread_ref = apply_1d_spread(t, px, variances.data());
      pattern::Result1d spread;
      apply_spread(*order, px, true, spread);
      EXPECT_TRUE(same_bits(spread.intensity, spread_ref.intensity));
      EXPECT_TRUE(same_bits(*spread.errors, *spread_ref.errors));
      EXPECT_TRUE(same_bits(*spread.azimuthal_std, *spread_ref.azimuthal_std));
    }
  }
}

TEST(PixelOrder, RowsOutOfPixelOrderAreNotReordered) {
  Lut1d t = hand_table(true);
  std::swap(t.col_idx[0], t.col_idx[1]);
  // Row 0 now lists pixel 1 before pixel 0. The table is no longer in increasing pixel order, so
  // no pixel-ordered table is built.
  EXPECT_FALSE(pixel_order_table(t));
}

}  // namespace
}  // namespace velquist::lut
