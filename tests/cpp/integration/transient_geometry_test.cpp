// The geometry state keeps only the radial and correction arrays; the angles
// they come from are recomputed by the setters and, for table builds, χ is
// computed for the build. These tests hold the state and the results of
// every setter sequence to what whole-image angle arrays give, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "geometry/geometry.hpp"
#include "integration/cache.hpp"
#include "integration/corrections.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "lut/builders.hpp"
#include "lut/integrate.hpp"
#include "lut/row_wise.hpp"
#include "oracles/corrections.hpp"
#include "oracles/geometry.hpp"

namespace velquist::integration {
namespace {

poni::PoniParams tilted_detector() {
  poni::PoniParams p;
  p.pixel1 = 1e-4;
  p.pixel2 = 1.2e-4;
  p.distance = 0.05;
  // The PONI inside the image, so that pixels lie on the χ = ±π cut.
  p.poni1 = 0.0021;
  p.poni2 = 0.0013;
  p.rot1 = 0.05;
  p.rot2 = -0.03;
  p.rot3 = 0.2;
  p.wavelength = 1.3e-10;
  return p;
}

// The arrays of one shape from whole-image angle arrays, the way they were
// computed when the state kept 2θ, χ, solid angle and polarization.
struct Reference {
  geometry::PixelAngles angles;
  std::vector<double> radial;
  std::vector<double> correction;
};

Reference reference(const poni::PoniParams& p, std::size_t rows, std::size_t cols, RadialUnit unit,
                    std::optional<double> factor) {
  Reference r{geometry::pixel_centre_angles(p, rows, cols), {}, {}};
  r.radial = radial_from_2theta(r.angles.tth, unit, p.wavelength, p.distance);
  r.correction = correction_array(polarization_array(r.angles.tth, r.angles.chi, factor), r.angles.solid_angle);
  return r;
}

// Bitwise equality, NaN included (EXPECT_EQ on vectors fails on NaN).
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << what << " at " << i;
  }
}

struct ArraysCase {
  const char* name;
  RadialUnit unit;
  std::optional<double> factor;
  std::size_t rows, cols;
};

class CentreArrays : public ::testing::TestWithParam<ArraysCase> {};

TEST_P(CentreArrays, MatchWholeImageAngleArrays) {
  const ArraysCase& c = GetParam();
  const poni::PoniParams p = tilted_detector();
  const Reference ref = reference(p, c.rows, c.cols, c.unit, c.factor);
  std::vector<double> radial(c.rows * c.cols), correction(c.rows * c.cols);
  pixel_centre_arrays(p, c.rows, c.cols, c.unit, c.factor, radial.data(), correction.data());
  expect_same_bits(radial, ref.radial, "radial");
  expect_same_bits(correction, ref.correction, "correction");
  // Each array alone, as the setters ask for them.
  std::vector<double> only(c.rows * c.cols);
  pixel_centre_arrays(p, c.rows, c.cols, c.unit, c.factor, only.data(), nullptr);
  expect_same_bits(only, ref.radial, "radial alone");
  pixel_centre_arrays(p, c.rows, c.cols, c.unit, c.factor, nullptr, only.data());
  expect_same_bits(only, ref.correction, "correction alone");
  expect_same_bits(geometry::pixel_centre_chi(p, c.rows, c.cols), ref.angles.chi, "chi");
}

// Shapes wider and taller than a parallel block (4096 pixels), so that blocks
// split rows differently from a whole-image pass.
INSTANTIATE_TEST_SUITE_P(
    Geometry, CentreArrays,
    ::testing::Values(ArraysCase{"rad_no_factor", RadialUnit::TwoThetaRad, std::nullopt, 37, 41},
                      ArraysCase{"deg_factor", RadialUnit::TwoThetaDeg, 0.95, 150, 61},
                      ArraysCase{"q_nm_factor_one_wide_row", RadialUnit::QInvNm, 1.0, 2, 5000},
                      ArraysCase{"q_a_negative_factor_tall", RadialUnit::QInvAngstrom, -0.3, 9000, 1},
                      ArraysCase{"nan_factor", RadialUnit::TwoThetaRad, std::nan(""), 17, 13},
                      ArraysCase{"empty", RadialUnit::TwoThetaDeg, 0.5, 0, 7}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- setters on a live core ----

std::vector<double> ramp_image(std::size_t rows, std::size_t cols) {
  std::vector<double> v(rows * cols);
  for (std::size_t p = 0; p < v.size(); ++p) v[p] = 100.0 + std::sin(0.01 * p) * 30.0;
  return v;
}

constexpr std::size_t kBins = 23;

// The state of `core`, and its results for the current shape, against the
// reference arrays and the tables built from them directly.
void expect_matches_reference(IntegratorCore& core) {
  const auto [rows, cols] = core.with_geometry([](const GeometryState& g) { return std::pair(g.rows, g.cols); });
  const Reference ref = reference(core.poni, rows, cols, core.unit(), core.polarization_factor);
  core.with_geometry([&](const GeometryState& g) {
    expect_same_bits(g.radial, ref.radial, "state radial");
    expect_same_bits(*g.correction, ref.correction, "state correction");
  });

  lut::PixelGeometry geo;
  geo.poni = core.poni;
  geo.unit = core.unit();
  geo.rows = rows;
  geo.cols = cols;
  geo.radial = ref.radial;
  geo.chi = ref.angles.chi;
  const std::vector<double> image = ramp_image(rows, cols);
  const lut::PixelData px{image.data(), ref.correction.data(), nullptr, image.size()};
  const ImageSlice slice{image, rows, cols};

  const IntegrationMethod method = core.method;
  core.method = {MethodKind::PixelSplit, 0};
  const auto split = std::get<Result1d>(integrate(core, slice, Request::pattern(kBins, true)));
  const auto split_ref = lut::apply_1d_with_errors(lut::build_pixel_split_1d(geo, kBins, std::nullopt), px);
  expect_same_bits(split.intensity, split_ref.intensity, "pixel split intensity");
  expect_same_bits(*split.errors, *split_ref.errors, "pixel split errors");
  expect_same_bits(split.radial, split_ref.radial, "pixel split radial");

  // A 2-D table reads χ too; counting keeps its entry order for any pool.
  core.method = {MethodKind::Counting, 0};
  const auto counted = std::get<Result2d>(integrate(core, slice, Request::of_cake(kBins, 8, false)));
  const auto counted_ref = lut::apply_2d(lut::build_counting_2d(geo, kBins, 8, std::nullopt), px);
  expect_same_bits(counted.intensity, counted_ref.intensity, "counting 2d intensity");

  core.method = method;
}

struct SetterCase {
  const char* name;
  std::function<void(IntegratorCore&)> setters;  // after a first 30 × 40 geometry
};

class SetterSequences : public ::testing::TestWithParam<SetterCase> {};

TEST_P(SetterSequences, GiveTheBitsOfWholeImageArrays) {
  IntegratorCore core(tilted_detector());
  core.ensure_geometry(30, 40);
  GetParam().setters(core);
  expect_matches_reference(core);
}

void fill_1d_slot(IntegratorCore& core) {
  const std::vector<double> image = ramp_image(30, 40);
  integrate(core, ImageSlice{image, 30, 40}, Request::pattern(kBins, false));
}

INSTANTIATE_TEST_SUITE_P(
    IntegratorCore, SetterSequences,
    ::testing::Values(
        SetterCase{"fresh", [](IntegratorCore&) {}},
        SetterCase{"polarization_set", [](IntegratorCore& c) { c.set_polarization_factor(0.9); }},
        SetterCase{"polarization_set_then_cleared",
                   [](IntegratorCore& c) {
                     c.set_polarization_factor(0.9);
                     c.set_polarization_factor(std::nullopt);
                   }},
        SetterCase{"unit_deg", [](IntegratorCore& c) { c.set_unit(RadialUnit::TwoThetaDeg); }},
        SetterCase{"unit_q_then_back",
                   [](IntegratorCore& c) {
                     c.set_unit(RadialUnit::QInvNm);
                     c.set_unit(RadialUnit::TwoThetaRad);
                   }},
        SetterCase{"unit_and_polarization_with_a_table",
                   [](IntegratorCore& c) {
                     fill_1d_slot(c);
                     c.set_polarization_factor(0.5);
                     c.set_unit(RadialUnit::QInvAngstrom);
                     c.set_polarization_factor(-1.0);
                   }},
        SetterCase{"new_shape_keeps_settings",
                   [](IntegratorCore& c) {
                     c.set_polarization_factor(0.7);
                     c.set_unit(RadialUnit::TwoThetaDeg);
                     c.ensure_geometry(40, 30);  // transposed
                   }},
        SetterCase{"settings_before_any_geometry_then_new_shape",
                   [](IntegratorCore& c) {
                     // Setters on another shape's state, then a shape change.
                     c.set_unit(RadialUnit::QInvNm);
                     c.ensure_geometry(25, 33);
                     c.set_polarization_factor(0.99);
                   }},
        SetterCase{"failed_rebuild_then_unit",
                   [](IntegratorCore& c) {
                     c.set_polarization_factor(0.6);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                     // Arrays beyond any address space: refused before anything is stored.
                     EXPECT_THROW(c.ensure_geometry(std::size_t{1} << 45, 1), std::bad_alloc);
#endif
                     c.set_unit(RadialUnit::TwoThetaDeg);
                   }}),
    [](const auto& i) { return std::string(i.param.name); });

// Setters refused before anything is stored leave state, tables and lock as
// they were; the next setter and frame work.
TEST(IntegratorCore, RefusedSettersKeepTheStateBitForBit) {
  poni::PoniParams p = tilted_detector();
  p.wavelength = 0.0;  // q units refused
  IntegratorCore core(p);
  core.set_polarization_factor(0.8);
  core.ensure_geometry(30, 40);
  fill_1d_slot(core);
  const CorrectionHandle before = core.correction_handle();
  const std::vector<double> radial_before = core.with_geometry([](const GeometryState& g) { return g.radial; });
  const std::uint64_t generation = core.with_geometry([](const GeometryState& g) { return g.generation; });

  EXPECT_THROW(core.set_unit(RadialUnit::QInvNm), InvalidValue);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_THROW(core.ensure_geometry(std::size_t{1} << 45, 1), std::bad_alloc);
#endif
  EXPECT_EQ(core.unit(), RadialUnit::TwoThetaRad);
  EXPECT_EQ(core.correction_handle(), before);
  core.with_geometry([&](const GeometryState& g) {
    EXPECT_EQ(g.generation, generation);
    expect_same_bits(g.radial, radial_before, "radial after refusals");
  });
  EXPECT_FALSE(core.lut_1d().empty());
  expect_matches_reference(core);
  core.set_polarization_factor(std::nullopt);
  expect_matches_reference(core);
}

}  // namespace
}  // namespace velquist::integration
