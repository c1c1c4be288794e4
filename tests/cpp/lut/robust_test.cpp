// The weighted median and the sigma-clipped mean on hand-made rows whose
// answers are known, and their independence of how the table is cut into
// parts and of the pool size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "lut/pixel_order.hpp"
#include "lut/robust.hpp"

namespace velquist::lut {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A table of rows given as pixel lists (weights optional, one per entry).
Csr table_of(const std::vector<std::vector<PixelIndex>>& rows, const std::vector<std::vector<double>>& weights = {}) {
  Csr t;
  t.row_ptr.push_back(0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < rows[r].size(); ++k) {
      t.col_idx.push_back(rows[r][k]);
      if (!weights.empty()) t.weights.push_back(weights[r][k]);
    }
    t.row_ptr.push_back(t.col_idx.size());
  }
  return t;
}

struct Out {
  std::vector<double> intensity, errors, count, kept;
};

Out reduce(const Csr& table, const PixelData& px, const Reduction& how, std::size_t n_parts) {
  const PixelOrderTable order = *pixel_order_table(table, n_parts);
  const std::size_t n = table.n_rows();
  Out o{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  apply_robust(order, px, how, {o.intensity.data(), o.errors.data(), o.count.data(), o.kept.data()});
  return o;
}

struct Case {
  const char* name;
  ReduceKind kind;
  double clip_sigma;
  std::size_t clip_iterations;
  std::vector<double> values;       // one pixel per value, correction 1 unless `correction`
  std::vector<double> correction;   // empty: all 1
  std::vector<double> weights;      // empty: unweighted
  std::vector<std::uint8_t> mask;   // empty: none
  double intensity;
  double kept;
};

// One row holding every pixel of the case.
Out run_case(const Case& c, std::size_t n_parts = 1) {
  std::vector<PixelIndex> pixels;
  for (std::size_t p = 0; p < c.values.size(); ++p) pixels.push_back(static_cast<PixelIndex>(p));
  const std::vector<double> ones(c.values.size(), 1.0);
  const Csr t = c.weights.empty() ? table_of({pixels}) : table_of({pixels}, {c.weights});
  const PixelData px{c.values.data(), c.correction.empty() ? ones.data() : c.correction.data(),
                     c.mask.empty() ? nullptr : c.mask.data(), c.values.size()};
  return reduce(t, px, Reduction{c.kind, c.clip_sigma, c.clip_iterations}, n_parts);
}

class Known : public ::testing::TestWithParam<Case> {};

TEST_P(Known, GivesTheKnownValueAndKeptCount) {
  const Case& c = GetParam();
  const Out o = run_case(c);
  EXPECT_DOUBLE_EQ(o.intensity[0], c.intensity);
  EXPECT_EQ(o.kept[0], c.kept);
}

const ReduceKind M = ReduceKind::Median;
const ReduceKind C = ReduceKind::SigmaClip;

INSTANTIATE_TEST_SUITE_P(
    Rows, Known,
    ::testing::Values(
        Case{"median_odd", M, 3, 5, {5, 1, 4, 2, 3}, {}, {}, {}, 3, 5},
        Case{"median_even_takes_the_middle_pair", M, 3, 5, {5, 1, 4, 2}, {}, {}, {}, 3, 4},
        Case{"median_weighted", M, 3, 5, {1, 2, 10}, {}, {0.2, 0.2, 0.6}, {}, 10, 3},
        // Corrected values I / c = 1, 2, 3 weighing c = 4, 1, 1: the first reaches half.
        Case{"median_of_corrected_values", M, 3, 5, {4, 2, 3}, {4, 1, 1}, {}, {}, 1, 3},
        Case{"median_skips_nan_masked_and_zero_correction", M, 3, 5, {kNaN, 7, 1, 2, 100},
             {1, 0, 1, 1, 1}, {}, {0, 0, 0, 0, 1}, 1.5, 2},
        Case{"clip_discards_the_zinger", C, 2, 5, {10, 11, 9, 10, 10, 11, 9, 10, 1000}, {}, {}, {}, 10, 8},
        Case{"clip_without_rounds_is_the_mean", C, 2, 0, {10, 11, 9, 10, 10, 11, 9, 10, 1000}, {}, {}, {},
             1080.0 / 9.0, 9},
        Case{"clip_of_equal_values_keeps_all", C, 0.5, 5, {3, 3, 3, 3}, {}, {}, {}, 3, 4},
        // Two values: each lies exactly one deviation from the mean; a
        // threshold below that would discard both, so none is discarded.
        Case{"clip_never_empties_a_bin", C, 0.5, 5, {1, 3}, {}, {}, {}, 2, 2},
        // Mean 1.5, limit 1.5: 0 lies exactly at the limit and stays, 4 goes.
        Case{"clip_keeps_a_value_exactly_at_the_limit", C, 1, 1, {0, 1, 1, 4}, {}, {}, {}, 2.0 / 3.0, 3},
        Case{"clip_weighted_value_exactly_at_the_limit", C, 1, 1, {0, 1, 4}, {}, {1, 2, 1}, {}, 2.0 / 3.0, 2},
        Case{"empty_row", C, 3, 5, {kNaN}, {}, {}, {}, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Robust, SameBitsForAnyCutAndPoolSize) {
  // Rows of a ring-like frame with outliers, weighted, over shared pixels.
  const std::size_t n_pixels = 600;
  std::vector<double> values(n_pixels), correction(n_pixels);
  std::uint64_t s = 12345;
  for (std::size_t p = 0; p < n_pixels; ++p) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    values[p] = 100.0 + static_cast<double>(s >> 40) * 1e-5 + (p % 37 == 0 ? 5000.0 : 0.0);
    correction[p] = 0.5 + static_cast<double>(p % 11) * 0.05;
  }
  std::vector<std::vector<PixelIndex>> rows;
  std::vector<std::vector<double>> weights;
  for (std::size_t r = 0; r < 30; ++r) {
    rows.emplace_back();
    weights.emplace_back();
    for (std::size_t p = r * 18; p < r * 18 + 40 && p < n_pixels; ++p) {
      rows.back().push_back(static_cast<PixelIndex>(p));
      weights.back().push_back(0.25 + static_cast<double>((p + r) % 5) * 0.1);
    }
  }
  const Csr t = table_of(rows, weights);
  const PixelData px{values.data(), correction.data(), nullptr, n_pixels};
  for (const ReduceKind kind : {ReduceKind::Median, ReduceKind::SigmaClip}) {
    const Out want = reduce(t, px, Reduction{kind, 2.5, 5}, 1);
    for (const std::size_t threads : {1, 2, 3}) {
      auto arena = core::lease_arena(threads);
      for (const std::size_t parts : {2, 7, 30}) {
        const Out got = arena->execute([&] { return reduce(t, px, Reduction{kind, 2.5, 5}, parts); });
        for (std::size_t r = 0; r < want.intensity.size(); ++r) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got.intensity[r]), std::bit_cast<std::uint64_t>(want.intensity[r]));
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got.errors[r]), std::bit_cast<std::uint64_t>(want.errors[r]));
          EXPECT_EQ(got.kept[r], want.kept[r]);
        }
      }
    }
  }
}

// The sigma clip as its definition reads, row by row with every sum taken
// left to right over the kept entries: the engine's results must match it to
// the bit however it reaches its decisions.
struct Clipped {
  double intensity = 0.0, error = 0.0, count = 0.0, kept = 0.0;
};

Clipped ordered_clip(const Csr& rows, std::size_t r, const std::vector<double>& values,
                     const std::vector<double>& correction, double sigma, std::size_t iterations) {
  std::vector<double> x, wI, u, w, v;
  for (std::size_t i = rows.row_ptr[r]; i < rows.row_ptr[r + 1]; ++i) {
    const double I = values[rows.col_idx[i]], c = correction[rows.col_idx[i]], wk = rows.weights[i];
    const double xk = I / c;
    if (!std::isfinite(I) || !std::isfinite(xk)) continue;
    x.push_back(xk);
    wI.push_back(wk * I);
    u.push_back(wk * c);
    w.push_back(wk);
    v.push_back((wk * wk) * std::fmax(I, 0.0));
  }
  Clipped out;
  if (x.empty()) return out;
  std::vector<std::size_t> keep(x.size());
  for (std::size_t k = 0; k < keep.size(); ++k) keep[k] = k;
  auto sum = [&](const std::vector<double>& a) {
    double t = 0.0;
    for (const std::size_t k : keep) t += a[k];
    return t;
  };
  for (std::size_t round = 0; round < iterations; ++round) {
    const double m = sum(wI) / sum(u);
    double M2 = 0.0;
    for (const std::size_t k : keep) M2 += u[k] * ((x[k] - m) * (x[k] - m));
    const double limit = sigma * std::sqrt(std::fmax(M2 / sum(u), 0.0));
    std::vector<std::size_t> next;
    for (const std::size_t k : keep) {
      if (!(std::fabs(x[k] - m) > limit)) next.push_back(k);
    }
    if (next.size() == keep.size() || next.empty()) break;
    keep = next;
  }
  const double N = sum(u);
  out.intensity = sum(wI) / N;
  out.error = std::sqrt(std::fmax(sum(v) / (N * N), 0.0));
  out.count = sum(w);
  out.kept = static_cast<double>(keep.size());
  return out;
}

struct ClipRows {
  const char* name;
  friend void PrintTo(const ClipRows& c, std::ostream* os) { *os << c.name; }
  double (*value)(std::size_t row, std::size_t k, std::uint64_t random);  // before outliers
  double outlier_share;
  double sigma;
  std::size_t iterations;
};

class MatchesTheOrderedRounds : public ::testing::TestWithParam<ClipRows> {};

TEST_P(MatchesTheOrderedRounds, ToTheBit) {
  const ClipRows& c = GetParam();
  // Rows of up to a few thousand entries over shared pixels (a pixel feeds
  // two neighbouring rows, as under pixel splitting), random weights and
  // corrections, a share of the pixels made outliers.
  const std::size_t n_rows = 24, width = 900;
  const std::size_t n_pixels = n_rows * width / 2 + width;
  std::uint64_t s = 99;
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  };
  auto uniform = [&] { return static_cast<double>(next()) * 0x1p-53; };
  std::vector<double> values(n_pixels), correction(n_pixels);
  for (std::size_t p = 0; p < n_pixels; ++p) {
    correction[p] = 0.5 + uniform();
    values[p] = c.value(p / (width / 2), p % (width / 2), next());
    if (uniform() < c.outlier_share) values[p] *= 50.0;
  }
  values[7] = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<PixelIndex>> pixels(n_rows);
  std::vector<std::vector<double>> weights(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t p = r * width / 2; p < r * width / 2 + width * (r % 3 + 1) / 3; ++p) {
      pixels[r].push_back(static_cast<PixelIndex>(p));
      weights[r].push_back(0.05 + uniform());
    }
  }
  const Csr t = table_of(pixels, weights);
  const PixelData px{values.data(), correction.data(), nullptr, n_pixels};
  const Out got = reduce(t, px, Reduction{ReduceKind::SigmaClip, c.sigma, c.iterations}, 3);
  const Csr rows = rows_of(*pixel_order_table(t, 3));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const Clipped want = ordered_clip(rows, r, values, correction, c.sigma, c.iterations);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.intensity[r]), std::bit_cast<std::uint64_t>(want.intensity)) << r;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.errors[r]), std::bit_cast<std::uint64_t>(want.error)) << r;
    EXPECT_EQ(got.count[r], want.count) << r;
    EXPECT_EQ(got.kept[r], want.kept) << r;
  }
}

// Noisy counts about a level that changes from row to row.
double counts(std::size_t row, std::size_t, std::uint64_t random) {
  return std::floor(100.0 + 10.0 * static_cast<double>(row % 5) + static_cast<double>(random % 41) - 20.0);
}
// Few counts: many equal values, so the spread of a sample is often 0.
double few(std::size_t, std::size_t, std::uint64_t random) { return static_cast<double>(random % 4); }
// A steep slope across the row, as on the flank of a ring.
double slope(std::size_t, std::size_t k, std::uint64_t random) {
  return 10.0 + 0.5 * static_cast<double>(k) + static_cast<double>(random % 7);
}
// Two levels, as where a row straddles a ring's edge.
double two_levels(std::size_t, std::size_t k, std::uint64_t random) {
  return (k % 3 == 0 ? 500.0 : 100.0) + static_cast<double>(random % 11);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MatchesTheOrderedRounds,
    ::testing::Values(ClipRows{"counts_with_zingers", counts, 0.01, 3.0, 5},
                      ClipRows{"counts_tight_many_rounds", counts, 0.01, 1.0, 50},
                      ClipRows{"few_counts", few, 0.02, 2.0, 5},
                      ClipRows{"few_counts_tight", few, 0.0, 0.5, 50},
                      ClipRows{"slope", slope, 0.01, 2.5, 5},
                      ClipRows{"slope_tight", slope, 0.0, 0.8, 50},
                      ClipRows{"two_levels", two_levels, 0.005, 3.0, 5},
                      ClipRows{"two_levels_tight", two_levels, 0.0, 1.2, 50}),
    [](const ::testing::TestParamInfo<ClipRows>& info) { return std::string(info.param.name); });

TEST(Robust, ValuesAtTheLimitAreDecidedAsTheOrderedRoundsDecideThem) {
  // Rows of 0, f, f, 4f (and weights 1): with exact arithmetic the mean is
  // 1.5f, the limit at one deviation 1.5f, and 0 sits exactly on it. With the
  // rounding of f's that binary cannot hold, 0 falls on either side, as the
  // ordered sums round; any other order of the sums must not move it.
  const std::size_t n_rows = 400;
  std::vector<double> values, correction;
  std::vector<std::vector<PixelIndex>> pixels(n_rows);
  std::vector<std::vector<double>> weights(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double f = 1.0 + static_cast<double>(r) * 0.0137;
    for (const double v : {0.0, f, f, 4.0 * f}) {
      pixels[r].push_back(static_cast<PixelIndex>(values.size()));
      weights[r].push_back(1.0);
      values.push_back(v);
      correction.push_back(r % 2 ? 1.0 : 0.7);
    }
  }
  const Csr t = table_of(pixels, weights);
  const PixelData px{values.data(), correction.data(), nullptr, values.size()};
  const Out got = reduce(t, px, Reduction{ReduceKind::SigmaClip, 1.0, 1}, 1);
  const Csr rows = rows_of(*pixel_order_table(t, 1));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const Clipped want = ordered_clip(rows, r, values, correction, 1.0, 1);
    EXPECT_EQ(got.kept[r], want.kept) << r;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.intensity[r]), std::bit_cast<std::uint64_t>(want.intensity)) << r;
  }
}

TEST(Robust, RefusesAThresholdThatIsNotPositive) {
  for (const double sigma : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(check_reduction(Reduction{ReduceKind::SigmaClip, sigma, 5}), InvalidValue);
  }
}

}  // namespace
}  // namespace velquist::lut
