// Tables of every builder, stored compactly in pixel order, against the
// row-wise kernels applied to the table as built: every bit of every output,
// with and without a mask, on pools of 1, 2 and 3 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/pool.hpp"
#include "lut/builders.hpp"
#include "lut/integrate.hpp"
#include "lut/pixel_order.hpp"
#include "lut/pixel_order_walk.hpp"
#include "lut/row_wise.hpp"
#include "lut/detector.hpp"

namespace velquist::lut {
namespace {

using testing::make_detector;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The beam centre inside the detector, so that the 2-D tables meet the χ = ±π
// cut and the pixels round the centre that span many azimuthal bins.
const testing::Detector& detector() {
  static const testing::Detector d = make_detector(48, 40, 0.0021, 0.0017, geometry::RadialUnit::TwoThetaRad, 0.02);
  return d;
}

struct TableCase {
  const char* name;
  std::function<Csr(const PixelGeometry&)> build;
  std::size_t stride;  // azimuthal row stride of a 2-D table, 0 for 1-D
};

const std::vector<TableCase>& table_cases() {
  static const std::vector<TableCase> cases = {
      {"counting_1d", [](const PixelGeometry& g) -> Csr { return build_counting_1d(g, 70, std::nullopt); }, 0},
      {"counting_1d_range",
       [](const PixelGeometry& g) -> Csr { return build_counting_1d(g, 40, RadialRange{0.01, 0.03}); }, 0},
      {"pixel_split_1d", [](const PixelGeometry& g) -> Csr { return build_pixel_split_1d(g, 70, std::nullopt); }, 0},
      {"pixel_split_1d_range",
       [](const PixelGeometry& g) -> Csr { return build_pixel_split_1d(g, 300, RadialRange{0.01, 0.03}); }, 0},
      {"supersampled_1d",
       [](const PixelGeometry& g) -> Csr { return build_supersampled_1d(g, 70, 3, std::nullopt); }, 0},
      {"counting_2d", [](const PixelGeometry& g) -> Csr { return build_counting_2d(g, 30, 36, std::nullopt); }, 30},
      {"pixel_split_2d",
       [](const PixelGeometry& g) -> Csr { return build_pixel_split_2d(g, 30, 36, std::nullopt); }, 30},
      {"pixel_split_2d_fine",
       [](const PixelGeometry& g) -> Csr { return build_pixel_split_2d(g, 7, 360, std::nullopt); }, 7},
      {"supersampled_2d",
       [](const PixelGeometry& g) -> Csr { return build_supersampled_2d(g, 30, 36, 3, std::nullopt); }, 30},
  };
  return cases;
}

// Values with a NaN here and there, corrections with some zeros, a mask of
// scattered pixels and a masked block.
struct Frame {
  std::vector<double> values, correction, variances;
  std::vector<std::uint8_t> mask;
  explicit Frame(std::size_t n) : values(n), correction(n), variances(n), mask(n) {
    for (std::size_t p = 0; p < n; ++p) {
      values[p] = p % 211 == 5 ? NAN : 50.0 + 40.0 * std::sin(p * 0.37);
      correction[p] = p % 173 == 0 ? 0.0 : 0.5 + 0.4 * std::cos(p * 0.11);
      variances[p] = values[p] > 0.0 ? values[p] : 0.0;
      mask[p] = p % 17 == 0 || (p > 600 && p < 700);
    }
  }
  PixelData pixels(bool masked) const {
    return {values.data(), correction.data(), masked ? mask.data() : nullptr, values.size()};
  }
};

struct Outputs {
  std::vector<double> intensity, errors, N, K, signal, variance, spread_intensity, spread, spread_errors;
};

Outputs row_wise(const Csr& t, const PixelData& px, const double* variances) {
  Outputs o;
  o.intensity.resize(t.n_rows());
  o.errors.resize(t.n_rows());
  apply_means(t, px, nullptr, o.intensity.data(), o.errors.data());
  const RowNorms n = row_norms(t, px);
  o.N = n.N;
  o.K = n.K;
  Lut1d as_1d;
  static_cast<Csr&>(as_1d) = t;
  const pattern::RawResult1d raw = apply_1d_raw_with_variance(as_1d, px);
  o.signal = raw.signal;
  o.variance = *raw.variance;
  const pattern::Result1d s = apply_1d_spread(as_1d, px, variances);
  o.spread_intensity = s.intensity;
  o.spread = *s.azimuthal_std;
  o.spread_errors = *s.errors;
  return o;
}

// As a series applies it: the masked entries dropped once, the per-row
// normalisation computed once, then the frame.
// `variances` (the Poisson variances of the values, or null) only says
// whether errors are asked for: the kernel computes them itself.
Outputs pixel_ordered(const PixelOrderTable& order, const PixelData& px, const double* variances) {
  const PixelOrderTable kept = px.mask ? without_masked(order, px.mask) : order;
  PixelData open = px;
  open.mask = nullptr;
  const RowNorms n = row_norms(kept, open);
  Outputs o;
  o.N = n.N;
  o.K = n.K;
  o.intensity.resize(order.n_rows);
  o.errors.resize(order.n_rows);
  apply_means(kept, open, &n, o.intensity.data(), o.errors.data());
  pattern::RawResult1d raw;
  raw.variance.emplace();
  apply_raw(kept, open, &n, raw);
  o.signal = raw.signal;
  o.variance = *raw.variance;
  // The kernels' own mask handling, on the table with its masked entries.
  pattern::Result1d s;
  apply_spread(order, px, variances != nullptr, s);
  o.spread_intensity = s.intensity;
  o.spread = *s.azimuthal_std;
  o.spread_errors = *s.errors;
  return o;
}

struct CompactCase {
  TableCase table;
  bool masked;
  int threads;
};

std::string case_name(const ::testing::TestParamInfo<CompactCase>& info) {
  return std::string(info.param.table.name) + (info.param.masked ? "_masked" : "") + "_pool" +
         std::to_string(info.param.threads);
}

class Compact : public ::testing::TestWithParam<CompactCase> {};

TEST_P(Compact, SameBitsAsTheRowWiseKernels) {
  const CompactCase& c = GetParam();
  core::Arena arena(c.threads);
  arena.execute([&] {
    const Csr t = c.table.build(detector().view());
    ASSERT_GT(t.n_entries(), 0u);
    const Frame frame(detector().rows * detector().cols);
    const PixelData px = frame.pixels(c.masked);
    // Several part counts: one part, and parts that cut the rows finely.
    for (std::size_t parts : {1, 3, 0}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      // Every builder lists each row's pixels in increasing order.
      const auto order = pixel_order_table(t, parts, c.table.stride);
      ASSERT_TRUE(order);
      EXPECT_EQ(order->n_entries(), t.n_entries());
      const Outputs want = row_wise(t, px, frame.variances.data());
      const Outputs got = pixel_ordered(*order, px, frame.variances.data());
      EXPECT_TRUE(same_bits(got.intensity, want.intensity));
      EXPECT_TRUE(same_bits(got.errors, want.errors));
      EXPECT_TRUE(same_bits(got.N, want.N));
      EXPECT_TRUE(same_bits(got.K, want.K));
      EXPECT_TRUE(same_bits(got.signal, want.signal));
      EXPECT_TRUE(same_bits(got.variance, want.variance));
      EXPECT_TRUE(same_bits(got.spread_intensity, want.spread_intensity));
      EXPECT_TRUE(same_bits(got.spread, want.spread));
      EXPECT_TRUE(same_bits(got.spread_errors, want.spread_errors));
    }
  });
}

std::vector<CompactCase> compact_cases() {
  std::vector<CompactCase> cases;
  for (const TableCase& t : table_cases()) {
    for (bool masked : {false, true}) {
      for (int threads : {1, 2, 3}) cases.push_back({t, masked, threads});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Builders, Compact, ::testing::ValuesIn(compact_cases()), case_name);

// Several frames in one pass give each frame's single-frame bits, for every
// output, whatever the frame count.
TEST(Compact, ManyFramesSameBitsAsOne) {
  const Csr t = build_pixel_split_1d(detector().view(), 70, std::nullopt);
  const auto order = pixel_order_table(t, 3);
  ASSERT_TRUE(order);
  const std::size_t n = detector().rows * detector().cols;
  std::vector<Frame> frames;
  for (int f = 0; f < 5; ++f) {
    frames.emplace_back(n);
    for (std::size_t p = 0; p < n; ++p) frames.back().values[p] *= 1.0 + 0.3 * f;
    for (std::size_t p = 0; p < n; ++p) frames.back().variances[p] = std::fmax(frames.back().values[p], 0.0);
  }
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "open");
    const PixelData shared = frames[0].pixels(masked);
    std::vector<Values> values;
    for (const Frame& f : frames) values.push_back(f.values.data());
    std::vector<std::vector<double>> intensity(5, std::vector<double>(t.n_rows())), errors = intensity;
    std::vector<double*> ip, ep;
    for (int f = 0; f < 5; ++f) ip.push_back(intensity[f].data()), ep.push_back(errors[f].data());
    apply_means(*order, shared, values, nullptr, ip, ep);
    std::vector<pattern::RawResult1d> raw(5);
    std::vector<pattern::RawResult1d*> rp;
    for (auto& r : raw) r.variance.emplace(), rp.push_back(&r);
    apply_raw(*order, shared, values, nullptr, rp);
    std::vector<pattern::Result1d> spread(5);
    std::vector<pattern::Result1d*> sp;
    for (auto& s : spread) sp.push_back(&s);
    apply_spread(*order, shared, values, true, sp);
    for (int f = 0; f < 5; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      PixelData px = shared;
      px.values = frames[f].values.data();
      const Outputs want = row_wise(t, px, frames[f].variances.data());
      EXPECT_TRUE(same_bits(intensity[f], want.intensity));
      EXPECT_TRUE(same_bits(errors[f], want.errors));
      EXPECT_TRUE(same_bits(raw[f].signal, want.signal));
      EXPECT_TRUE(same_bits(*raw[f].variance, want.variance));
      EXPECT_TRUE(same_bits(raw[f].normalization, want.N));
      EXPECT_TRUE(same_bits(raw[f].count, want.K));
      EXPECT_TRUE(same_bits(spread[f].intensity, want.spread_intensity));
      EXPECT_TRUE(same_bits(*spread[f].azimuthal_std, want.spread));
      EXPECT_TRUE(same_bits(*spread[f].errors, want.spread_errors));
    }
  }
}

// Frames of a detector type give the bits of the same frames converted to
// double, for every kernel, one frame and several, open and masked. The
// values reach the types' extremes (uint32 above 2^31, negative int32, NaN
// and huge float32) where a narrowing or a sign slip would show.
template <class T>
std::vector<T> typed_frame(std::size_t n, int f) {
  std::vector<T> v(n);
  for (std::size_t p = 0; p < n; ++p) {
    const auto h = static_cast<std::uint32_t>(p * 2654435761u + static_cast<std::uint32_t>(f) * 977u);
    if constexpr (std::is_same_v<T, float>) {
      v[p] = p % 211 == 5 ? NAN : p % 97 == 3 ? 3e38f : static_cast<float>(50.0 + 40.0 * std::sin(p * 0.37 + f));
    } else {
      v[p] = static_cast<T>(h);  // wraps to the type's whole range
    }
  }
  return v;
}

template <class T>
void expect_native_same_bits(const PixelOrderTable& order, const Frame& shared_frame) {
  const std::size_t n = shared_frame.values.size();
  std::vector<std::vector<T>> typed;
  std::vector<std::vector<double>> wide;
  for (int f = 0; f < 3; ++f) {
    typed.push_back(typed_frame<T>(n, f));
    wide.emplace_back(typed.back().begin(), typed.back().end());
  }
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "open");
    const PixelData shared = shared_frame.pixels(masked);
    // Several frames in one pass, then each frame alone.
    for (std::size_t count : {std::size_t{3}, std::size_t{1}}) {
      SCOPED_TRACE(std::to_string(count) + " frames");
      struct Got {
        std::vector<std::vector<double>> intensity, errors;
        std::vector<pattern::RawResult1d> raw;
        std::vector<pattern::Result1d> spread;
      };
      auto run = [&](std::vector<Values> values) {
        Got g;
        g.intensity.assign(count, std::vector<double>(order.n_rows));
        g.errors = g.intensity;
        g.raw.resize(count);
        g.spread.resize(count);
        std::vector<double*> ip, ep;
        std::vector<pattern::RawResult1d*> rp;
        std::vector<pattern::Result1d*> sp;
        for (std::size_t f = 0; f < count; ++f) {
          ip.push_back(g.intensity[f].data());
          ep.push_back(g.errors[f].data());
          g.raw[f].variance.emplace();
          rp.push_back(&g.raw[f]);
          sp.push_back(&g.spread[f]);
        }
        if (count == 1) {
          PixelData px = shared;
          px.values = values[0];
          apply_means(order, px, nullptr, ip[0], ep[0]);
          apply_raw(order, px, nullptr, g.raw[0]);
          apply_spread(order, px, true, g.spread[0]);
        } else {
          apply_means(order, shared, values, nullptr, ip, ep);
          apply_raw(order, shared, values, nullptr, rp);
          apply_spread(order, shared, values, true, sp);
        }
        return g;
      };
      std::vector<Values> tv, wv;
      for (std::size_t f = 0; f < count; ++f) tv.push_back(typed[f].data()), wv.push_back(wide[f].data());
      const Got got = run(tv), want = run(wv);
      for (std::size_t f = 0; f < count; ++f) {
        EXPECT_TRUE(same_bits(got.intensity[f], want.intensity[f]));
        EXPECT_TRUE(same_bits(got.errors[f], want.errors[f]));
        EXPECT_TRUE(same_bits(got.raw[f].signal, want.raw[f].signal));
        EXPECT_TRUE(same_bits(*got.raw[f].variance, *want.raw[f].variance));
        EXPECT_TRUE(same_bits(got.spread[f].intensity, want.spread[f].intensity));
        EXPECT_TRUE(same_bits(*got.spread[f].azimuthal_std, *want.spread[f].azimuthal_std));
        EXPECT_TRUE(same_bits(*got.spread[f].errors, *want.spread[f].errors));
      }
    }
  }
}

TEST(Compact, NativeTypesSameBitsAsDoubles) {
  const Frame frame(detector().rows * detector().cols);
  for (const char* name : {"pixel_split_1d", "supersampled_2d"}) {
    SCOPED_TRACE(name);
    const TableCase& c = *std::find_if(table_cases().begin(), table_cases().end(),
                                       [&](const TableCase& x) { return std::string(x.name) == name; });
    const Csr t = c.build(detector().view());
    const auto order = pixel_order_table(t, 3, c.stride);
    ASSERT_TRUE(order);
    {
      SCOPED_TRACE("float32");
      expect_native_same_bits<float>(*order, frame);
    }
    {
      SCOPED_TRACE("uint16");
      expect_native_same_bits<std::uint16_t>(*order, frame);
    }
    {
      SCOPED_TRACE("int32");
      expect_native_same_bits<std::int32_t>(*order, frame);
    }
    {
      SCOPED_TRACE("uint32");
      expect_native_same_bits<std::uint32_t>(*order, frame);
    }
  }
}

// A pass refuses frames of mixed types (the engine groups them by type).
TEST(Compact, OnePassOneValueType) {
  const Csr t = build_pixel_split_1d(detector().view(), 70, std::nullopt);
  const auto order = pixel_order_table(t, 3);
  ASSERT_TRUE(order);
  const Frame frame(detector().rows * detector().cols);
  const std::vector<float> narrow(frame.values.begin(), frame.values.end());
  const std::vector<Values> values = {frame.values.data(), narrow.data()};
  std::vector<double> a(t.n_rows()), b(t.n_rows());
  double* const out[] = {a.data(), b.data()};
  EXPECT_THROW(apply_means(*order, frame.pixels(false), values, nullptr, out, {}), std::logic_error);
}

// Row steps the codes cannot express and pixels without entries start new
// runs; a table of such steps only is stored and applied all the same.
TEST(Compact, StepsBeyondTheCodesStartRuns) {
  Lut1d t;
  // Row 0: pixels 0, 2, 9; row 100: pixels 1, 2; row 300: pixels 2, 3.
  t.row_ptr.assign(302, 0);
  t.col_idx = {0, 2, 9, 1, 2, 2, 3};
  t.weights = {0.5, 0.25, 0.25, 0.4, 0.6, 0.7, 0.3};
  for (std::size_t r = 1; r <= 301; ++r) t.row_ptr[r] = r <= 100 ? 3 : r <= 300 ? 5 : 7;
  const auto order = pixel_order_table(t, 1);
  ASSERT_TRUE(order);
  std::size_t runs = 0;
  for (const PixelOrderPart& part : order->parts) runs += part.runs.size();
  // In pixel order: (0, 0) (1, 100) (2, 0) (2, 100) (2, 300) (3, 300) (9, 0);
  // only (3, 300) follows its predecessor by a step the codes express.
  EXPECT_EQ(runs, t.n_entries() - 1);
  const Frame frame(10);
  for (bool masked : {false, true}) {
    const PixelData px = frame.pixels(masked);
    const Outputs want = row_wise(t, px, frame.variances.data());
    const Outputs got = pixel_ordered(*order, px, frame.variances.data());
    EXPECT_TRUE(same_bits(got.intensity, want.intensity));
    EXPECT_TRUE(same_bits(got.errors, want.errors));
    EXPECT_TRUE(same_bits(got.spread, want.spread));
  }
}

// Two parts walked in lockstep: each part's entries as a walk of that part
// alone gives them, whatever the other part's runs and length (pairs of
// uneven parts, in both orders, one of them a part of many one-entry runs).
TEST(Compact, PairedWalkKeepsEachPartsEntries) {
  using Entry = std::tuple<std::size_t, PixelIndex, std::uint32_t>;
  auto walk = [](const PixelOrderTable& t, const PixelOrderPart& part) {
    std::vector<Entry> out;
    for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) { out.emplace_back(k, p, r); });
    return out;
  };
  Lut1d sparse;  // every entry a run of its own
  sparse.row_ptr = {0, 3, 5};
  sparse.col_idx = {0, 200, 900, 100, 700};
  const Csr split = build_pixel_split_1d(detector().view(), 70, std::nullopt);
  // 2-D row steps are looked up, 1-D ones computed from the code: both walks.
  const Lut2d cake = build_pixel_split_2d(detector().view(), 20, 36, std::nullopt);
  const auto uneven = pixel_order_table(split, 5);
  const auto uneven_2d = pixel_order_table(cake, 3, row_stride(cake));
  const auto lone = pixel_order_table(sparse, 1);
  ASSERT_TRUE(uneven && uneven_2d && lone);
  EXPECT_TRUE(linear_steps(*uneven));
  EXPECT_FALSE(linear_steps(*uneven_2d));
  std::vector<std::pair<const PixelOrderTable*, const PixelOrderPart*>> parts;
  for (const PixelOrderPart& part : uneven->parts) parts.emplace_back(&*uneven, &part);
  for (const PixelOrderPart& part : uneven_2d->parts) parts.emplace_back(&*uneven_2d, &part);
  parts.emplace_back(&*lone, &lone->parts[0]);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (i == j || parts[i].first != parts[j].first) continue;
      SCOPED_TRACE("parts " + std::to_string(i) + ", " + std::to_string(j));
      const PixelOrderTable& t = *parts[i].first;
      std::vector<Entry> a, b;
      for_each_entry_pair(
          t, *parts[i].second, *parts[j].second,
          [&](std::size_t k, PixelIndex p, std::uint32_t r) { a.emplace_back(k, p, r); },
          [&](std::size_t k, PixelIndex p, std::uint32_t r) { b.emplace_back(k, p, r); });
      EXPECT_EQ(a, walk(t, *parts[i].second));
      EXPECT_EQ(b, walk(t, *parts[j].second));
    }
  }
  // A part paired with an empty one, and the other way round.
  const PixelOrderPart empty;
  std::vector<Entry> a, none;
  auto record = [&](std::size_t k, PixelIndex p, std::uint32_t r) { a.emplace_back(k, p, r); };
  auto nothing = [&](std::size_t k, PixelIndex p, std::uint32_t r) { none.emplace_back(k, p, r); };
  for_each_entry_pair(*lone, lone->parts[0], empty, record, nothing);
  for_each_entry_pair(*lone, empty, lone->parts[0], nothing, record);
  std::vector<Entry> twice = walk(*lone, lone->parts[0]);
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(a, twice);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velquist::lut
