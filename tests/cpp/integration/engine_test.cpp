// Engine operations on a small detector: table cache reuse and invalidation,
// refused requests, agreement between methods, concurrent use of one core.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "integration/cache.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "integration/small_detector.hpp"

namespace velquist::integration {
namespace {

// Smooth values 100 ± 30 by flat index, the same for any shape with the same number of pixels.
std::vector<double> ramp_image(std::size_t rows, std::size_t cols) {
  std::vector<double> v(rows * cols);
  for (std::size_t p = 0; p < v.size(); ++p) v[p] = 100.0 + std::sin(0.01 * p) * 30.0;
  return v;
}

// The image is always built for 40 × 30, so a changed shape stays a valid slice only while rows ×
// cols is still 1200, as with the swapped 30 × 40.
struct Sample {
  std::size_t rows = 40, cols = 30, n = 20;
  std::vector<double> image = ramp_image(40, 30);
  // A view onto image, so the Sample must outlive the slice.
  ImageSlice slice() const { return {image, rows, cols}; }
};

// The engine call for each kind of request.
Result1d pattern(IntegratorCore& c, ImageSlice image, std::size_t n, bool errors = false) {
  // Each helper unpacks the variant alternative its kind of request produces; std::get throws
  // std::bad_variant_access if the engine returns another.
  return std::get<Result1d>(integrate(c, image, Request::pattern(n, errors)));
}
Result1d spread(IntegratorCore& c, ImageSlice image, std::size_t n, bool errors) {
  return std::get<Result1d>(integrate(c, image, Request::pattern(n, errors, Output::Spread)));
}
RawResult1d raw_sums(IntegratorCore& c, ImageSlice image, std::size_t n, bool variance = false) {
  return std::get<RawResult1d>(integrate(c, image, Request::pattern(n, variance, Output::Raw)));
}
Result2d cake(IntegratorCore& c, ImageSlice image, std::size_t n_radial, std::size_t n_azimuthal) {
  return std::get<Result2d>(integrate(c, image, Request::of_cake(n_radial, n_azimuthal, false)));
}
Result2d ranged_cake(IntegratorCore& c, ImageSlice image, std::size_t n_radial, std::size_t n_azimuthal,
                     AzimuthalRange range) {
  return std::get<Result2d>(integrate(c, image, Request::of_cake(n_radial, n_azimuthal, false, range)));
}

// Reads the geometry's generation through with_geometry, the accessor these tests use for geometry
// state.
std::uint64_t generation(IntegratorCore& core) {
  return core.with_geometry([](const GeometryState& g) { return g.generation; });
}

// The 1-D table the slot holds for the current settings, or null.
std::shared_ptr<const PreparedLut<lut::Lut1d>> cached_1d(IntegratorCore& core, std::size_t n) {
  // Looks up with the key that the core's current settings give for n bins, and with the current
  // generation, so a table built for an older geometry is not found.
  return core.lut_1d().find(lut_1d_key(core, n), generation(core));
}

// Returns the message of an Error thrown by f, and any other exception propagates. The sentinel
// text turns a missing refusal into a visible mismatch against the expected message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- cache reuse and invalidation ----

struct CacheCase {
  const char* name;
  std::function<void(IntegratorCore&, Sample&)> change;
  // Whether the second request must get back the very same table object.
  bool reused;
};

class CacheReuse : public ::testing::TestWithParam<CacheCase> {};

// Pointer equality of the two shared tables tells reuse from rebuild. The first call fills the
// slot, change alters one setting, and the second call either finds that entry or replaces it.
TEST_P(CacheReuse, RebuildsOnlyWhenTheKeyOrGeometryChanges) {
  IntegratorCore core(small_detector());
  Sample req;
  pattern(core, req.slice(), req.n);
  const auto first = cached_1d(core, req.n);
  ASSERT_TRUE(first);
  GetParam().change(core, req);
  pattern(core, req.slice(), req.n);
  const auto second = cached_1d(core, req.n);
  ASSERT_TRUE(second);
  EXPECT_EQ(first == second, GetParam().reused);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CacheReuse,
    ::testing::Values(
        CacheCase{"same_request", [](IntegratorCore&, Sample&) {}, true},
        CacheCase{"mask_set",
                  [](IntegratorCore& c, Sample& r) {
                    // A mask of all ones and a polarization factor keep the cached table. The bin
                    // count, the unit, the method and the swapped shape each force a new one.
                    c.mask = std::make_shared<const mask::Mask>(
                        mask::Mask{std::vector<std::uint8_t>(r.rows * r.cols, 1), r.rows, r.cols});
                  },
                  true},
        CacheCase{"polarization_set", [](IntegratorCore& c, Sample&) { c.set_polarization_factor(0.9); },
                  true},
        CacheCase{"n_points", [](IntegratorCore&, Sample& r) { r.n = 21; }, false},
        CacheCase{"unit", [](IntegratorCore& c, Sample&) { c.set_unit(RadialUnit::TwoThetaDeg); }, false},
        CacheCase{"method", [](IntegratorCore& c, Sample&) { c.method = {MethodKind::Counting, 0}; }, false},
        CacheCase{"transposed_shape",
                  [](IntegratorCore&, Sample& r) {
                    // Still 1200 values, so the slice matches the image, but the geometry now has
                    // a different shape.
                    std::swap(r.rows, r.cols);
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineCache, ShapeChangeEmptiesBothSlotsAndHistogramLeavesThemAlone) {
  IntegratorCore core(small_detector());
  Sample req;
  pattern(core, req.slice(), req.n);
  cake(core, req.slice(), 8, 6);
  EXPECT_FALSE(core.lut_1d().empty());
  EXPECT_FALSE(core.lut_2d().empty());
  Sample other;
  other.rows = 30;
  other.cols = 40;
  pattern(core, other.slice(), other.n);
  // The new shape empties the 2-D slot. The 1-D slot is filled again by this very call, so only
  // the 2-D slot can be checked empty.
  EXPECT_TRUE(core.lut_2d().empty());

  IntegratorCore hist(small_detector());
  // The histogram method stores no tables: after a mean, a cake and a spread, both slots stay
  // empty, and the reversed range passes without refusal.
  hist.method = {MethodKind::Histogram, 0};
  pattern(hist, req.slice(), req.n, true);
  ranged_cake(hist, req.slice(), 8, 6, {0.0, -1.0});  // range ignored
  spread(hist, req.slice(), req.n, true);
  EXPECT_TRUE(hist.lut_1d().empty());
  EXPECT_TRUE(hist.lut_2d().empty());
}

TEST(EngineCache, ReusedTablesFollowMaskAndPolarization) {
  // The per-row normalisation remembered with a table must follow the mask
  // and the correction array: after each change, a core that has seen the
  // earlier settings gives the bits of a fresh one.
  Sample req;
  auto mask = std::make_shared<const mask::Mask>(
      mask::Mask{std::vector<std::uint8_t>(req.rows * req.cols, 0), req.rows, req.cols});
  // mask masks nothing; half copies it and masks every even pixel.
  auto half = std::make_shared<mask::Mask>(*mask);
  for (std::size_t p = 0; p < half->values.size(); p += 2) half->values[p] = 1;
  // Steps accumulate. After step i the fresh core gets steps 0…i applied before any request, while
  // the seasoned core built its tables under the earlier settings.
  const std::vector<std::function<void(IntegratorCore&)>> steps = {
      [&](IntegratorCore& c) { c.mask = half; },
      [&](IntegratorCore& c) { c.set_polarization_factor(0.5); },
      [&](IntegratorCore& c) { c.mask = mask; },
      [&](IntegratorCore& c) { c.mask.reset(); },
  };
  for (MethodKind kind : {MethodKind::Counting, MethodKind::PixelSplit}) {
    IntegratorCore seasoned(small_detector());
    seasoned.method = {kind, 0};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      pattern(seasoned, req.slice(), req.n);
      cake(seasoned, req.slice(), 8, 6);
      steps[i](seasoned);
      IntegratorCore fresh(small_detector());
      fresh.method = {kind, 0};
      for (std::size_t j = 0; j <= i; ++j) steps[j](fresh);
      // Means with errors, cakes and raw counts must all match the fresh core bit for bit.
      EXPECT_EQ(pattern(seasoned, req.slice(), req.n, true).intensity,
                pattern(fresh, req.slice(), req.n, true).intensity);
      EXPECT_EQ(cake(seasoned, req.slice(), 8, 6).intensity,
                cake(fresh, req.slice(), 8, 6).intensity);
      EXPECT_EQ(raw_sums(seasoned, req.slice(), req.n).count,
                raw_sums(fresh, req.slice(), req.n).count);
    }
  }
}

TEST(EngineCache, BuildForAnOldGenerationIsNotStored) {
  IntegratorCore core(small_detector());
  Sample req;
  // Builds the geometry first, so the generation read next belongs to this shape.
  core.ensure_geometry(req.rows, req.cols);
  const std::uint64_t gen = generation(core);
  // A build asked for the previous generation returns null and leaves the slot empty. A build for
  // the current generation is stored, so the repeated call returns the same object.
  EXPECT_FALSE(get_or_build_1d(core, lut_1d_key(core, req.n), gen - 1));
  EXPECT_TRUE(core.lut_1d().empty());
  const auto table = get_or_build_1d(core, lut_1d_key(core, req.n), gen);
  EXPECT_EQ(table, get_or_build_1d(core, lut_1d_key(core, req.n), gen));
}

TEST(EngineCache, KeysCompareBitPatterns) {
  Lut1dKey a, b;
  // 0.0 and −0.0 compare equal as doubles but differ in the sign bit, so the keys differ. A
  // present range also differs from an absent one.
  a.radial_range = KeyRange::of(0.0, 1.0);
  b.radial_range = KeyRange::of(-0.0, 1.0);
  EXPECT_FALSE(a == b);
  b.radial_range.reset();
  EXPECT_FALSE(a == b);
  // The (min, max) azimuthal range becomes the first bin's centre and width.
  IntegratorCore core(small_detector());
  // −1…1 over 4 bins gives width 0.5, so the first centre is −1 + 0.25 = −0.75.
  const Lut2dKey k = lut_2d_key(core, 10, 4, AzimuthalRange{-1.0, 1.0});
  EXPECT_EQ(k.azimuthal, KeyRange::of(-0.75, 0.5));
}

// ---- refused requests ----

struct RefusalCase {
  const char* name;
  std::function<void(IntegratorCore&)> call;
  // The exact text expected from what() of the thrown Error.
  const char* message;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// After the refusal, the same core is switched to pixel splitting with its mask cleared, since
// some cases leave a mismatched one. It must still give n bins.
TEST_P(Refusals, GiveTheirMessageAndLeaveTheCoreUsable) {
  IntegratorCore core(small_detector());
  EXPECT_EQ(error_of([&] { GetParam().call(core); }), GetParam().message);
  core.method = {MethodKind::PixelSplit, 0};
  core.mask.reset();
  Sample req;
  EXPECT_EQ(pattern(core, req.slice(), req.n).intensity.size(), req.n);
}

// Defined in order within this file, so kSlice views kReq's image after kReq is built; both last
// for the whole run.
const Sample kReq;
const ImageSlice kSlice = kReq.slice();
// Zero rows, five columns, no data.
ImageSlice empty_rows() { return {{}, 0, 5}; }
// Ten values claimed as a 40 × 30 image.
ImageSlice short_slice() { return {std::span<const double>(kReq.image).first(10), kReq.rows, kReq.cols}; }
void set_mask(IntegratorCore& c, std::size_t rows, std::size_t cols) {
  c.mask = std::make_shared<const mask::Mask>(mask::Mask{std::vector<std::uint8_t>(rows * cols, 0), rows, cols});
}
void histogram(IntegratorCore& c) { c.method = {MethodKind::Histogram, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Engine, Refusals,
    ::testing::Values(
        RefusalCase{"n_points_zero", [](IntegratorCore& c) { pattern(c, kSlice, 0); },
                    "n_points must be positive"},
        RefusalCase{"n_points_zero_spread",
                    [](IntegratorCore& c) { spread(c, kSlice, 0, true); },
                    "n_points must be positive"},
        RefusalCase{"n_points_zero_raw", [](IntegratorCore& c) { raw_sums(c, kSlice, 0); },
                    "n_points must be positive"},
        RefusalCase{"n_radial_zero", [](IntegratorCore& c) { cake(c, kSlice, 0, 4); },
                    "n_radial must be positive"},
        RefusalCase{"n_azimuthal_zero_histogram",
                    [](IntegratorCore& c) {
                      histogram(c);
                      cake(c, kSlice, 4, 0);
                    },
                    "n_azimuthal must be positive"},
        RefusalCase{"empty_image", [](IntegratorCore& c) { pattern(c, empty_rows(), 5); },
                    "image must have at least one row and one column"},
        RefusalCase{"short_slice", [](IntegratorCore& c) { cake(c, short_slice(), 5, 4); },
                    "Image dimensions must match data"},
        RefusalCase{"mask_rows",
                    [](IntegratorCore& c) {
                      // A 30 × 40 mask on 40 × 30 data: dim1 compares rows, 30 against 40.
                      set_mask(c, kReq.cols, kReq.rows);
                      pattern(c, kSlice, 5);
                    },
                    "mask dim1 mismatch: mask = 30, data = 40"},
        RefusalCase{"mask_cols_histogram",
                    [](IntegratorCore& c) {
                      histogram(c);
                      // A 40 × 31 mask: rows agree, and dim2 reports 31 columns against 30. The
                      // histogram method checks the mask shape as well.
                      set_mask(c, kReq.rows, 31);
                      pattern(c, kSlice, 5);
                    },
                    "mask dim2 mismatch: mask = 31, data = 30"},
        RefusalCase{"azimuthal_range_reversed",
                    [](IntegratorCore& c) { ranged_cake(c, kSlice, 5, 4, {1.0, 1.0}); },
                    "azimuthal_step must be positive"},
        RefusalCase{"azimuthal_range_infinite",
                    [](IntegratorCore& c) { ranged_cake(c, kSlice, 5, 4, {-HUGE_VAL, HUGE_VAL}); },
                    "azimuthal_range must be finite"},
        RefusalCase{"azimuthal_range_nan_histogram",
                    [](IntegratorCore& c) {
                      // A NaN bound is refused as not finite even under the histogram method,
                      // which accepted the range {0, −1} in the cache test above.
                      histogram(c);
                      ranged_cake(c, kSlice, 5, 4, {std::nan(""), 1.0});
                    },
                    "azimuthal_range must be finite"},
        RefusalCase{"raw_histogram",
                    [](IntegratorCore& c) {
                      // Raw sums are refused under the histogram method, with a message naming
                      // either the variance or the plain entry point.
                      histogram(c);
                      raw_sums(c, kSlice, 5, true);
                    },
                    "integrate1d_raw_with_variance_from_slice is not supported for Histogram method"},
        RefusalCase{"raw_plain_histogram",
                    [](IntegratorCore& c) {
                      histogram(c);
                      raw_sums(c, kSlice, 5);
                    },
                    "integrate1d_raw_from_slice is not supported for Histogram method"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- methods against each other ----

TEST(EngineMethods, HistogramAndCountingAgreeToTheBitWithoutSolidAngle) {
  // So far away that L² + d² rounds to L²: every solid-angle factor is 1 and
  // both methods sum the same values in the same order.
  poni::PoniParams p = small_detector();
  p.distance = 1e9;
  p.rot1 = p.rot2 = 0.0;
  Sample req;
  IntegratorCore hist(p), counting(p);
  hist.method = {MethodKind::Histogram, 0};
  counting.method = {MethodKind::Counting, 0};
  // Plain means and means with errors must both agree in axis, intensity and errors.
  for (bool errors : {false, true}) {
    const Result1d a = errors ? pattern(hist, req.slice(), req.n, true)
                              : pattern(hist, req.slice(), req.n);
    const Result1d b = errors ? pattern(counting, req.slice(), req.n, true)
                              : pattern(counting, req.slice(), req.n);
    EXPECT_EQ(a.radial, b.radial);
    EXPECT_EQ(a.intensity, b.intensity);
    if (errors) {
      EXPECT_EQ(*a.errors, *b.errors);
    }
  }
}

TEST(EngineMethods, RawSumsDivideIntoTheMeans) {
  IntegratorCore core(small_detector());
  Sample req;
  const RawResult1d raw = raw_sums(core, req.slice(), req.n, true);
  const Result1d mean = pattern(core, req.slice(), req.n, true);
  EXPECT_EQ(raw.radial, mean.radial);
  for (std::size_t b = 0; b < req.n; ++b) {
    // Bins with zero normalization are skipped; everywhere else each mean must be exactly signal
    // over normalization.
    if (raw.normalization[b] == 0.0) continue;
    EXPECT_EQ(mean.intensity[b], raw.signal[b] / raw.normalization[b]);
  }
}

TEST(EngineMethods, WeightsOfEveryNonEmptyRowSumToOne) {
  // Σ w of a row is its count K without a mask; weighted rows are normalised.
  // Tolerance: a few roundings per entry of rows of a few hundred entries.
  Sample req;
  for (MethodKind kind : {MethodKind::PixelSplit, MethodKind::Supersampled}) {
    IntegratorCore core(small_detector());
    // Supersampled takes a parameter of 3; pixel splitting uses 0.
    core.method = {kind, kind == MethodKind::Supersampled ? 3u : 0u};
    const RawResult1d raw = raw_sums(core, req.slice(), req.n);
    // The cake call fills the 2-D slot for this key and generation, so get_or_build_2d below can
    // return that stored table.
    cake(core, req.slice(), 8, 6);
    const auto cake = get_or_build_2d(core, lut_2d_key(core, 8, 6, std::nullopt), generation(core));
    ASSERT_TRUE(cake);
    const auto correction = core.correction_handle();
    // Pixel data without a mask, so each row's K is its plain weight sum.
    const lut::PixelData px{req.image.data(), correction->data(), nullptr, req.image.size()};
    // The 1-D row sums come from the raw counts and the 2-D ones from row_norms over the cake's
    // pixel order; both go into one list.
    std::vector<double> sums = raw.count;
    const std::vector<double> cake_sums = lut::row_norms(cake->pixel_order, px).K;
    sums.insert(sums.end(), cake_sums.begin(), cake_sums.end());
    std::size_t non_empty = 0;
    for (double k : sums) {
      if (k == 0.0) continue;
      ++non_empty;
      EXPECT_NEAR(k, 1.0, 1e-12);
    }
    // More non-empty rows than the 20 bins of the 1-D pattern shows that the cake's rows were
    // checked too.
    EXPECT_GT(non_empty, req.n);
  }
}

TEST(EngineMethods, SameBitsForAnyPoolSize) {
  Sample req;
  for (MethodKind kind : {MethodKind::Histogram, MethodKind::Counting, MethodKind::PixelSplit,
                          MethodKind::Supersampled}) {
    // A fresh core for each run, so no table cached during the one-thread run is reused by the
    // two-thread run.
    auto run = [&](int threads) {
      IntegratorCore core(small_detector());
      core.method = {kind, kind == MethodKind::Supersampled ? 3u : 0u};
      velquist::core::Arena arena(threads);
      return arena.execute([&] { return pattern(core, req.slice(), req.n, true); });
    };
    const Result1d one = run(1), two = run(2);
    // The method's number names the failing kind.
    EXPECT_EQ(one.intensity, two.intensity) << static_cast<int>(kind);
    EXPECT_EQ(*one.errors, *two.errors) << static_cast<int>(kind);
  }
}

// ---- concurrency ----

TEST(EngineConcurrency, ThreadsAlternatingShapesGetSerialResults) {
  // Every thread switches shape on every call, so the geometry is rebuilt
  // under the others' feet; each result must still match a serial one.
  Sample a, b;
  b.rows = 30;
  b.cols = 40;
  b.n = 25;
  // The references come from a core used by one thread only.
  IntegratorCore serial(small_detector());
  const Result1d ref_a = pattern(serial, a.slice(), a.n, true);
  const Result1d ref_b = pattern(serial, b.slice(), b.n, true);
  const Result2d ref_cake = cake(serial, a.slice(), 8, 6);

  IntegratorCore shared(small_detector());
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same counter.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          // (i + t) % 2 alternates the shape on every call and starts neighbouring threads on
          // different shapes.
          const bool first = (i + t) % 2 == 0;
          const Sample& r = first ? a : b;
          const Result1d got = pattern(shared, r.slice(), r.n, true);
          const Result1d& ref = first ? ref_a : ref_b;
          if (got.intensity != ref.intensity || *got.errors != *ref.errors) ++mismatches[t];
          // Cakes are checked only by size, to exercise the 2-D path under the same shape changes.
          if (first && cake(shared, a.slice(), 8, 6).intensity.size() !=
                           ref_cake.intensity.size()) {
            ++mismatches[t];
          }
        }
      } catch (...) {
        // Any exception adds 1000, which sets it apart from ordinary mismatches.
        mismatches[t] += 1000;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace velquist::integration
