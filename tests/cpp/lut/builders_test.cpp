// Properties shared by every builder: the same table for any number of
// threads, and orderly refusals of inputs no table can be built for.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/error.hpp"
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
  const Detector d = make_detector(256, 256, 0.0101, 0.0123, velquist::integration::RadialUnit::TwoThetaRad, 0.02);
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

}  // namespace
