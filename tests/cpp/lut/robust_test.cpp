// The weighted median and the sigma-clipped mean on hand-made rows whose
// answers are known, and their independence of how the table is cut into
// parts and of the pool size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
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

TEST(Robust, RefusesAThresholdThatIsNotPositive) {
  for (const double sigma : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(check_reduction(Reduction{ReduceKind::SigmaClip, sigma, 5}), InvalidValue);
  }
}

}  // namespace
}  // namespace velquist::lut
