// The layer's corrections in the pixel-ordered mean kernels (a dark
// subtracted as values are read, the variance sources) against a plain
// row-by-row computation of the same definitions, to the bit: the kernels
// sum every row in entry order, and so does the reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "frame/dark_stack.hpp"
#include "lut/integrate.hpp"
#include "lut/pixel_order.hpp"
#include "lut/row_wise.hpp"
#include "lut/row_wise.hpp"

namespace velquist::lut {
namespace {

enum class Source { Poisson, PoissonPlusDark, Given, Deviation };

struct Case {
  const char* name;
  bool weighted, masked, dark;
  Source source;
};

// The definitions row by row: S = Σ w·(I − D), N = Σ w·c, mean = S / N, and
// V = Σ w²·var with var by source (the dark's variance in a sum of its own);
// error = sqrt(max(V / N², 0)).
void reference(const Lut1d& t, const PixelData& px, Source source, std::vector<double>& intensity,
               std::vector<double>& errors) {
  for (std::size_t r = 0; r < t.n_rows(); ++r) {
    double S = 0.0, N = 0.0;
    auto each = [&](auto&& f) {
      for (std::size_t k = t.row_ptr[r]; k < t.row_ptr[r + 1]; ++k) {
        const PixelIndex p = t.col_idx[k];
        if (px.mask && px.mask[p]) continue;
        f(p, t.has_weights() ? t.weights[k] : 1.0);
      }
    };
    each([&](PixelIndex p, double w) {
      const double I = pixel_value(px.values.as<double>(), p);
      const double x = px.dark ? I - px.dark[p] : I;
      S += t.has_weights() ? w * x : x;
      N += t.has_weights() ? w * px.correction[p] : px.correction[p];
    });
    const double mean = N != 0.0 ? S / N : 0.0;
    double V = 0.0, DV = 0.0;
    each([&](PixelIndex p, double w) {
      const double I = pixel_value(px.values.as<double>(), p);
      const double x = px.dark ? I - px.dark[p] : I;
      double var = I > 0.0 ? I : 0.0;
      // The dark's variance: a sum of its own, added at the end.
      if (source == Source::PoissonPlusDark) DV += t.has_weights() ? (w * w) * px.dark_variance[p] : px.dark_variance[p];
      if (source == Source::Given) var = px.variance[p];
      if (source == Source::Deviation) var = (x - px.correction[p] * mean) * (x - px.correction[p] * mean);
      V += t.has_weights() ? (w * w) * var : var;
    });
    if (source == Source::PoissonPlusDark) V += DV;
    intensity[r] = N != 0.0 ? S / N : 0.0;
    errors[r] = N != 0.0 ? std::sqrt(std::fmax(V / (N * N), 0.0)) : 0.0;
  }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

class Corrections : public ::testing::TestWithParam<Case> {};

TEST_P(Corrections, MatchTheRowWiseDefinitions) {
  const Case& c = GetParam();
  const std::size_t n = 3000, n_frames = 3;
  std::vector<std::vector<double>> frames(n_frames, std::vector<double>(n));
  std::vector<double> correction(n), dark(n), dark_var(n), given(n);
  std::vector<std::uint8_t> mask(n);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t f = 0; f < n_frames; ++f) frames[f][p] = 40.0 + 30.0 * std::sin(p * 0.37 + f) - (p % 31 == 0 ? 80 : 0);
    correction[p] = 0.5 + 0.4 * std::cos(p * 0.11);
    dark[p] = 3.0 + std::fmod(p * 0.7, 5.0);
    dark_var[p] = 0.1 + std::fmod(p * 0.3, 1.0);
    given[p] = 1.0 + std::fmod(p * 1.3, 7.0);
    mask[p] = p % 23 == 0;
  }
  const Lut1d t = pieces_table(n, c.weighted);
  const auto order = pixel_order_table(t, 5);
  ASSERT_TRUE(order);
  PixelData px{frames[0].data(), correction.data(), c.masked ? mask.data() : nullptr, n};
  if (c.dark) px.dark = dark.data();
  if (c.source == Source::PoissonPlusDark) px.dark_variance = dark_var.data();
  if (c.source == Source::Given) px.variance = given.data();
  px.deviation_variance = c.source == Source::Deviation;

  // Alone and in one pass of three frames, with and without the series' norms.
  const RowNorms norms = row_norms(*order, px);
  std::vector<std::vector<double>> intensity(n_frames, std::vector<double>(t.n_rows())),
      errors(n_frames, std::vector<double>(t.n_rows()));
  std::vector<Values> values;
  std::vector<double*> out_i, out_e;
  for (std::size_t f = 0; f < n_frames; ++f) {
    values.push_back(frames[f].data());
    out_i.push_back(intensity[f].data());
    out_e.push_back(errors[f].data());
  }
  apply_means(*order, px, values, &norms, out_i, out_e);
  for (std::size_t f = 0; f < n_frames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    PixelData one = px;
    one.values = frames[f].data();
    std::vector<double> ref_i(t.n_rows()), ref_e(t.n_rows()), alone_i(t.n_rows()), alone_e(t.n_rows());
    reference(t, one, c.source, ref_i, ref_e);
    apply_means(*order, one, nullptr, alone_i.data(), alone_e.data());
    // A frame alone with the series' norms sums into the outputs themselves:
    // whatever they held before must not leak into the means.
    std::vector<double> normed_i(t.n_rows(), NAN), normed_e(t.n_rows(), 7.0);
    apply_means(*order, one, &norms, normed_i.data(), normed_e.data());
    EXPECT_TRUE(same_bits(intensity[f], ref_i));
    EXPECT_TRUE(same_bits(errors[f], ref_e));
    EXPECT_TRUE(same_bits(alone_i, ref_i));
    EXPECT_TRUE(same_bits(alone_e, ref_e));
    EXPECT_TRUE(same_bits(normed_i, ref_i));
    EXPECT_TRUE(same_bits(normed_e, ref_e));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Corrections,
    ::testing::Values(Case{"dark_counting", false, false, true, Source::Poisson},
                      Case{"dark_weighted_masked", true, true, true, Source::Poisson},
                      Case{"dark_variance", true, false, true, Source::PoissonPlusDark},
                      Case{"given_variance", true, true, false, Source::Given},
                      Case{"given_variance_dark", false, false, true, Source::Given},
                      Case{"deviation", true, false, false, Source::Deviation},
                      Case{"deviation_dark_masked", true, true, true, Source::Deviation},
                      Case{"deviation_counting", false, false, true, Source::Deviation}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Corrections, WithoutThemTheMeansKeepTheirBits) {
  // A zero dark still takes another road through the kernel: the same bits.
  const std::size_t n = 2000;
  std::vector<double> values(n), correction(n), zeros(n, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    values[p] = 10.0 + std::fmod(p * 0.77, 9.0);
    correction[p] = 0.7 + 0.2 * std::sin(p * 0.05);
  }
  const Lut1d t = pieces_table(n, true);
  const auto order = pixel_order_table(t, 4);
  ASSERT_TRUE(order);
  PixelData plain{values.data(), correction.data(), nullptr, n};
  PixelData dark = plain;
  dark.dark = zeros.data();
  dark.dark_variance = zeros.data();
  std::vector<double> a(t.n_rows()), ae(t.n_rows()), b(t.n_rows()), be(t.n_rows());
  apply_means(*order, plain, nullptr, a.data(), ae.data());
  apply_means(*order, dark, nullptr, b.data(), be.data());
  EXPECT_TRUE(same_bits(a, b));
  EXPECT_TRUE(same_bits(ae, be));
}

TEST(DarkStack, MeanAndVarianceOfTheMean) {
  frame::DarkStack s;
  EXPECT_EQ(s.count(), 0u);
  const std::vector<std::vector<double>> frames = {{1, 10, -2}, {3, 10, 2}, {5, 10, 6}, {7, 10, 10}};
  for (const auto& f : frames) s.add(f, 1, 3);
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(s.mean(), (std::vector<double>{4, 10, 4}));
  // Sample variances 20/3, 0, 80/3 over four frames, divided by 4.
  const auto v = s.variance_of_mean();
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ((*v)[0], 20.0 / 12.0);
  EXPECT_EQ((*v)[1], 0.0);
  EXPECT_DOUBLE_EQ((*v)[2], 80.0 / 12.0);
  frame::DarkStack one;
  one.add(frames[0], 1, 3);
  EXPECT_FALSE(one.variance_of_mean());
  EXPECT_THROW(s.add(frames[0], 3, 1), InvalidValue);
}

}  // namespace
}  // namespace velquist::lut
