// Properties shared by every builder: the same table for any number of
// threads, and orderly refusals of inputs no table can be built for.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <limits>

#include "core/error.hpp"
#include "core/memory.hpp"
#include "core/pool.hpp"
#include "detector.hpp"

namespace {

using namespace velquist::lut;
using namespace velquist::lut::testing;
using velquist::InvalidValue;

using Build = std::function<Csr(const PixelGeometry&)>;

struct BuilderCase {
  const char* name;
  Build build;
  friend void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
};

const AzimuthalAxis kQuarter{0.3, 0.15};

const std::vector<BuilderCase> kBuilders = {
    {"pixel_split_1d", [](const PixelGeometry& g) { return Csr(build_pixel_split_1d(g, 97, std::nullopt)); }},
    {"pixel_split_1d_range",
     [](const PixelGeometry& g) { return Csr(build_pixel_split_1d(g, 50, RadialRange{0.02, 0.15})); }},
    {"pixel_split_2d", [](const PixelGeometry& g) { return Csr(build_pixel_split_2d(g, 40, 36, std::nullopt)); }},
    {"pixel_split_2d_pair", [](const PixelGeometry& g) { return Csr(build_pixel_split_2d(g, 40, 36, kQuarter)); }},
    {"counting_1d", [](const PixelGeometry& g) { return Csr(build_counting_1d(g, 97, std::nullopt)); }},
    {"counting_2d", [](const PixelGeometry& g) { return Csr(build_counting_2d(g, 40, 36, kQuarter)); }},
    {"supersampled_1d",
     [](const PixelGeometry& g) { return Csr(build_supersampled_1d(g, 97, 3, RadialRange{0.02, 0.15})); }},
    {"supersampled_2d", [](const PixelGeometry& g) { return Csr(build_supersampled_2d(g, 40, 36, 2, std::nullopt)); }},
};

class EveryBuilder : public ::testing::TestWithParam<BuilderCase> {};

// A 256 × 256 image is cut into several chunks, so two threads really share
// the work. Tables must agree bit for bit.
TEST_P(EveryBuilder, SameTableForOneAndTwoThreads) {
  const Detector d = make_detector(256, 256, 0.0101, 0.0123, velquist::geometry::RadialUnit::TwoThetaRad, 0.02);
  Csr one, two;
  velquist::core::Arena(1).execute([&] { one = GetParam().build(d.view()); });
  velquist::core::Arena(2).execute([&] { two = GetParam().build(d.view()); });
  EXPECT_GT(one.n_entries(), d.radial.size() / 2);
  EXPECT_EQ(one.row_ptr, two.row_ptr);
  EXPECT_EQ(one.col_idx, two.col_idx);
  EXPECT_EQ(one.weights, two.weights);
  EXPECT_EQ(one.row_norm, two.row_norm);
}

TEST_P(EveryBuilder, RefusesAnImageWithoutPixels) {
  Detector d = make_detector(0, 5, 0.001, 0.001);
  EXPECT_THROW(GetParam().build(d.view()), InvalidValue);
  d = make_detector(5, 0, 0.001, 0.001);
  EXPECT_THROW(GetParam().build(d.view()), InvalidValue);
}

// The memory a test pretends the machine has, for one scope.
struct MemoryBudget {
  explicit MemoryBudget(std::uint64_t bytes) { velquist::core::set_memory_budget_for_testing(bytes); }
  ~MemoryBudget() { velquist::core::set_memory_budget_for_testing(0); }
};

// The estimated entries named by a refusal, and the refusal's message.
std::pair<std::uint64_t, std::string> refusal_of(const BuilderCase& c, const PixelGeometry& g) {
  const MemoryBudget tiny(1);
  try {
    c.build(g);
  } catch (const InvalidValue& e) {
    const std::string m = e.what();
    const std::string prefix = "lookup table too large: an estimated ";
    if (m.rfind(prefix, 0) != 0) return {0, m};
    return {std::stoull(m.substr(prefix.size())), m};
  }
  return {0, "built within one byte"};
}

// Every builder estimates its table before allocating it and refuses one
// that cannot fit, naming the estimate; the estimate bounds the entries the
// build really makes without overstating them grossly.
TEST_P(EveryBuilder, EstimatesItsTableAndRefusesOneThatCannotFit) {
  const Detector d = make_detector(64, 48, 0.0031, 0.0022, velquist::geometry::RadialUnit::TwoThetaRad, 0.02);
  const auto [estimate, message] = refusal_of(GetParam(), d.view());
  EXPECT_NE(message.find(" of memory available"), std::string::npos) << message;
  const Csr table = GetParam().build(d.view());  // the machine's own memory: built
  EXPECT_GE(estimate, table.n_entries());
  EXPECT_LE(estimate, 4 * table.n_entries() + d.radial.size());
}

INSTANTIATE_TEST_SUITE_P(Lut, EveryBuilder, ::testing::ValuesIn(kBuilders),
                         [](const auto& i) { return std::string(i.param.name); });

struct RefusalCase {
  const char* name;
  std::function<void(const PixelGeometry&)> build;
  const char* message;  // nullptr: any InvalidValue
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ThrowsInvalidValue) {
  const Detector d = make_detector(4, 5, 0.001, 0.001);
  try {
    GetParam().build(d.view());
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    if (GetParam().message) {
      EXPECT_STREQ(e.what(), GetParam().message);
    }
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kStep = "azimuthal_step must be positive";

INSTANTIATE_TEST_SUITE_P(
    Lut, Refusal,
    ::testing::Values(
        RefusalCase{"pixel_split_1d_no_bins", [](const PixelGeometry& g) { build_pixel_split_1d(g, 0, std::nullopt); }, nullptr},
        RefusalCase{"pixel_split_2d_no_azimuthal_bins",
                    [](const PixelGeometry& g) { build_pixel_split_2d(g, 3, 0, std::nullopt); }, nullptr},
        RefusalCase{"counting_1d_no_bins", [](const PixelGeometry& g) { build_counting_1d(g, 0, RadialRange{0, 1}); }, nullptr},
        RefusalCase{"counting_2d_no_radial_bins", [](const PixelGeometry& g) { build_counting_2d(g, 0, 3, std::nullopt); }, nullptr},
        RefusalCase{"positions_no_bins", [](const PixelGeometry& g) { build_counting_from_positions(g.radial, 0); }, nullptr},
        RefusalCase{"positions_empty", [](const PixelGeometry&) { build_counting_from_positions({}, 3); }, nullptr},
        RefusalCase{"supersampled_1d_n_ss_0", [](const PixelGeometry& g) { build_supersampled_1d(g, 3, 0, std::nullopt); }, nullptr},
        RefusalCase{"supersampled_2d_n_ss_0", [](const PixelGeometry& g) { build_supersampled_2d(g, 3, 3, 0, std::nullopt); }, nullptr},
        RefusalCase{"pixel_split_2d_zero_step",
                    [](const PixelGeometry& g) { build_pixel_split_2d(g, 3, 3, AzimuthalAxis{0.5, 0.0}); }, kStep},
        RefusalCase{"pixel_split_2d_nan_step",
                    [](const PixelGeometry& g) { build_pixel_split_2d(g, 3, 3, AzimuthalAxis{0.5, kNaN}); }, kStep},
        RefusalCase{"counting_2d_negative_step",
                    [](const PixelGeometry& g) { build_counting_2d(g, 3, 3, AzimuthalAxis{0.5, -0.1}); }, kStep},
        RefusalCase{"supersampled_2d_negative_zero_step",
                    [](const PixelGeometry& g) { build_supersampled_2d(g, 3, 3, 2, AzimuthalAxis{0.5, -0.0}); }, kStep}),
    [](const auto& i) { return std::string(i.param.name); });

// The reported fault at a scale that needs no gigabytes: 3,000 pixels with a
// million bins spread each pixel over tens of thousands of bins. Within a
// budget the table fits in, the same request builds; a large detector with
// ordinary bin counts stays far within a small machine.
TEST(TableEstimate, ManyBinsOnFewPixelsAreRefusedBeforeAllocating) {
  const Detector small = make_detector(50, 60, 0.002, 0.003);
  {
    const MemoryBudget budget(std::uint64_t{256} << 20);
    try {
      build_pixel_split_1d(small.view(), 1000000, std::nullopt);
      FAIL() << "built";
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find("more than the 256.0 MiB of memory available"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(build_pixel_split_1d(small.view(), 10000, std::nullopt).n_bins(), 10000u);
  }
  const Detector large = make_detector(512, 512, 0.0256, 0.0256);
  const MemoryBudget modest(std::uint64_t{512} << 20);
  EXPECT_EQ(build_pixel_split_1d(large.view(), 10000, std::nullopt).n_bins(), 10000u);
  EXPECT_EQ(build_pixel_split_2d(large.view(), 1000, 360, std::nullopt).n_rows(), 360000u);
}

}  // namespace
