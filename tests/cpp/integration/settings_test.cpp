// Radial units, method names, corrections and the integrator core's state
// rules (what a setting change refreshes, the in-use rule).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/error.hpp"
#include "geometry/geometry.hpp"
#include "integration/corrections.hpp"
#include "integration/integrator_handle.hpp"
#include "integration/method.hpp"
#include "integration/radial_unit.hpp"
#include "oracles/corrections.hpp"
#include "oracles/geometry.hpp"

namespace {

namespace vi = velquist::integration;
using velquist::InvalidValue;
using vi::RadialUnit;

// Runs f and returns the message of any velquist::Error it throws, or an empty string when it
// returns normally, so comparing with "" asserts success. Other exception types, such as
// std::bad_alloc, pass through uncaught.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const velquist::Error& e) {
    return e.what();
  }
  return "";
}

// ---- radial units ----

struct UnitName {
  const char* text;
  RadialUnit unit;
};

class UnitNames : public ::testing::TestWithParam<UnitName> {};

// Each case checks that mixed case and the aliases map to the same unit: 2th, tth and 2theta
// prefixes, and q_A, q_angstrom and q_A^-1 for inverse ångström.
TEST_P(UnitNames, ParseCaseInsensitively) {
  EXPECT_EQ(vi::parse_radial_unit(std::string(GetParam().text)), GetParam().unit);
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnitNames,
    ::testing::Values(UnitName{"2TH_DEG", RadialUnit::TwoThetaDeg}, UnitName{"TtH_dEg", RadialUnit::TwoThetaDeg},
                      UnitName{"2theta_deg", RadialUnit::TwoThetaDeg}, UnitName{"2th_rad", RadialUnit::TwoThetaRad},
                      UnitName{"tth_rad", RadialUnit::TwoThetaRad}, UnitName{"2theta_rad", RadialUnit::TwoThetaRad},
                      UnitName{"q_A^-1", RadialUnit::QInvAngstrom}, UnitName{"Q_A", RadialUnit::QInvAngstrom},
                      UnitName{"q_angstrom", RadialUnit::QInvAngstrom}, UnitName{"q_nm", RadialUnit::QInvNm},
                      UnitName{"Q_NM^-1", RadialUnit::QInvNm}));

TEST(RadialUnit, DefaultAndNames) {
  // With no name given, the default unit is TwoThetaRad.
  EXPECT_EQ(vi::parse_radial_unit(std::nullopt), RadialUnit::TwoThetaRad);
  EXPECT_STREQ(vi::unit_name(RadialUnit::QInvAngstrom), "q_A^-1");
  EXPECT_STREQ(vi::unit_name(RadialUnit::QInvNm), "q_nm^-1");
  // The message quotes the input lowercased ("DEG" becomes "deg") and lists only the four units of
  // the default set.
  EXPECT_EQ(error_of([] { vi::parse_radial_unit(std::string("DEG")); }),
            "Unknown radial unit: deg. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1");
}

TEST(RadialUnit, Conversions) {
  const std::vector<double> tth{M_PI / 3};
  // The expected values match q = 4π sin θ / λ. With λ = 1e-10 m (1 Å) and 2θ = π/3, sin θ = 0.5,
  // so q = 2π ≈ 6.2832 Å⁻¹, and ten times that in nm⁻¹.
  EXPECT_NEAR(vi::radial_from_2theta(tth, RadialUnit::QInvAngstrom, 1e-10, 0.1)[0], 6.283185307179585, 1e-14);
  EXPECT_NEAR(vi::radial_from_2theta(tth, RadialUnit::QInvNm, 1e-10, 0.1)[0], 62.831853071795855, 1e-13);
  // Degrees do not use the wavelength, so 0.0 is accepted.
  EXPECT_EQ(vi::radial_from_2theta({M_PI}, RadialUnit::TwoThetaDeg, 0.0, 0.1)[0], 180.0);
  // Radians pass 2θ through unchanged, even with a NaN wavelength.
  EXPECT_EQ(vi::radial_from_2theta(tth, RadialUnit::TwoThetaRad, std::nan(""), 0.1)[0], tth[0]);
}

TEST(RadialUnit, DSpacingAndRadiusOnTheDetector) {
  // d = λ / (2 sin θ) in Å, r = distance · tan 2θ in mm; undefined at 2θ = 0
  // (d) and from 90° (r).
  const std::vector<double> tth{0.0, M_PI / 3, M_PI / 2};
  // With λ = 1 Å, d[1] = 1 / (2 sin 30°) = 1 Å, and d[0] is NaN because sin 0 = 0.
  const auto d = vi::radial_from_2theta(tth, RadialUnit::DSpacingAngstrom, 1e-10, 0.1);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[1], 1.0 / (2.0 * std::sin(M_PI / 6)));
  EXPECT_EQ(d[2], 1.0 / (2.0 * std::sin(M_PI / 4)));
  const auto r = vi::radial_from_2theta(tth, RadialUnit::RadiusMm, 1e-10, 0.1);
  EXPECT_EQ(r[0], 0.0);
  // A distance of 0.1 m becomes 100 mm, which multiplies tan 2θ.
  EXPECT_EQ(r[1], 100.0 * std::tan(M_PI / 3));
  // tan(π/2) is treated as undefined here, so the radius is NaN.
  EXPECT_TRUE(std::isnan(r[2]));
  // The wavelength check runs even for empty input.
  EXPECT_EQ(error_of([&] { vi::radial_from_2theta({}, RadialUnit::DSpacingAngstrom, 0.0, 0.1); }),
            "Wavelength must be positive for d-spacing");
  // Radius uses only the distance, so a zero wavelength is accepted.
  EXPECT_EQ(vi::radial_from_2theta({0.1}, RadialUnit::RadiusMm, 0.0, 0.1)[0], 100.0 * std::tan(0.1));
}

TEST(RadialUnit, TheModuleKeepsItsFourUnitsTheLayerTakesSix) {
  // The default set rejects d_A, while UnitSet::All accepts it and lists all six names in its
  // error.
  EXPECT_EQ(error_of([] { vi::parse_radial_unit(std::string("d_A")); }),
            "Unknown radial unit: d_a. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1");
  EXPECT_EQ(vi::parse_radial_unit(std::string("D_A"), velquist::geometry::UnitSet::All),
            RadialUnit::DSpacingAngstrom);
  EXPECT_EQ(vi::parse_radial_unit(std::string("r_mm"), velquist::geometry::UnitSet::All), RadialUnit::RadiusMm);
  EXPECT_EQ(error_of([] { vi::parse_radial_unit(std::string("x"), velquist::geometry::UnitSet::All); }),
            "Unknown radial unit: x. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1, d_A, r_mm");
  // The module table holds exactly the four default units.
  EXPECT_EQ(velquist::geometry::radial_unit_table(velquist::geometry::UnitSet::Module).size(), 4u);
  EXPECT_STREQ(vi::unit_name(RadialUnit::DSpacingAngstrom), "d_A");
  EXPECT_STREQ(vi::unit_name(RadialUnit::RadiusMm), "r_mm");
}

TEST(RadialUnit, QUnitsNeedAPositiveWavelengthEvenForEmptyInput) {
  // Zero, negative and NaN wavelengths are each refused for both q units. Empty input still fails,
  // so the check does not depend on the data.
  for (double w : {0.0, -1e-10, std::nan("")}) {
    for (RadialUnit u : {RadialUnit::QInvAngstrom, RadialUnit::QInvNm}) {
      EXPECT_EQ(error_of([&] { vi::radial_from_2theta({}, u, w, 0.1); }),
                "Wavelength must be positive for q conversion");
    }
  }
}

// ---- methods ----

struct MethodName {
  const char* text;
  // Supersampling count. Kinds other than Supersampled ignore it, and supersampling falls back to
  // 5 when it is absent.
  std::optional<std::size_t> n_ss;
  vi::IntegrationMethod expected;
};

class MethodNames : public ::testing::TestWithParam<MethodName> {};

TEST_P(MethodNames, Parse) {
  const auto& c = GetParam();
  EXPECT_EQ(vi::parse_method(std::string(c.text), c.n_ss), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MethodNames,
    ::testing::Values(MethodName{"PIXEL_SPLIT", {}, {vi::MethodKind::PixelSplit, 0}},
                      MethodName{"PS", {}, {vi::MethodKind::PixelSplit, 0}},
                      MethodName{"PixelSplitting", {}, {vi::MethodKind::PixelSplit, 0}},
                      MethodName{"pixelsplit", {}, {vi::MethodKind::PixelSplit, 0}},
                      MethodName{"Counting", {}, {vi::MethodKind::Counting, 0}},
                      MethodName{"count", {}, {vi::MethodKind::Counting, 0}},
                      MethodName{"histogram", 9, {vi::MethodKind::Histogram, 0}},
                      MethodName{"hist", {}, {vi::MethodKind::Histogram, 0}},
                      MethodName{"ss", {}, {vi::MethodKind::Supersampled, 5}},
                      MethodName{"supersampled", 7, {vi::MethodKind::Supersampled, 7}},
                      MethodName{"supersample", 1, {vi::MethodKind::Supersampled, 1}}));

TEST(Method, DefaultAndErrors) {
  // With no name, the method defaults to PixelSplit, and the count of 3 is dropped.
  EXPECT_EQ(vi::parse_method(std::nullopt, 3), (vi::IntegrationMethod{vi::MethodKind::PixelSplit, 0}));
  EXPECT_EQ(error_of([] { vi::parse_method(std::string("SplitPixel"), {}); }),
            "Unknown integration method: splitpixel");
  // An explicit count of zero is refused rather than replaced by the default of 5.
  EXPECT_EQ(error_of([] { vi::parse_method(std::string("ss"), 0); }), "n_ss must be positive");
}

// ---- corrections ----

TEST(Corrections, PolarizationFormula) {
  // p = 1 at 2θ = 90°, χ = 0: fully polarized away (cos²2θ is ~1e-33, not 0).
  EXPECT_NEAR(vi::polarization_array({M_PI / 2}, {0.0}, 1.0)[0], 0.0, 1e-30);
  // p = 0.5 at 2θ = 60°, χ = 90°: ½(1 + ¼ + ½·¾) = 0.8125.
  EXPECT_NEAR(vi::polarization_array({M_PI / 3}, {M_PI / 2}, 0.5)[0], 0.8125, 1e-15);
  // With no factor, every pixel gets polarization 1.
  EXPECT_EQ(vi::polarization_array({0.3, 0.4}, {0.1, 0.2}, std::nullopt), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(vi::polarization_array({0.3, 0.4}, {0.1}, 0.9).size(), 1u);  // shorter input wins
}

// ---- integrator core ----

velquist::poni::PoniParams detector(double wavelength = 1e-10) {
  // 100 µm pixels at 0.1 m with small tilts, so every pixel maps. The wavelength can be changed to
  // test q-unit refusals.
  velquist::poni::PoniParams p;
  p.pixel1 = p.pixel2 = 1e-4;
  p.poni1 = p.poni2 = 0.002;
  p.distance = 0.1;
  p.rot1 = 0.05;
  p.rot2 = -0.02;
  p.wavelength = wavelength;
  return p;
}

// Puts a table in the 1-D slot so that its clearing can be observed.
void fill_cache(vi::IntegratorCore& core) {
  // Stores an empty table under a default key, tagged with the current geometry generation. Only
  // whether the slot is empty is checked later.
  core.lut_1d().store(vi::Lut1dKey{}, core.with_geometry([](const auto& g) { return g.generation; }),
                      std::make_shared<vi::PreparedLut<velquist::lut::Lut1d>>(velquist::lut::Lut1d{}));
}

TEST(IntegratorCore, SameShapeKeepsStateNewShapeRebuilds) {
  vi::IntegratorCore core(detector());
  // The first call builds the state for a 30 × 40 image.
  core.ensure_geometry(30, 40);
  const auto first = core.correction_handle();
  fill_cache(core);
  core.ensure_geometry(30, 40);
  // Handles compare as pointers, so an unchanged shape keeps the same correction array.
  EXPECT_EQ(core.correction_handle(), first);
  EXPECT_FALSE(core.lut_1d().empty());
  core.ensure_geometry(40, 30);  // the transposed shape is a new shape
  EXPECT_NE(core.correction_handle(), first);
  EXPECT_TRUE(core.lut_1d().empty());
  // The old handle still holds its 30 × 40 = 1200 values after the rebuild replaced the core's
  // array.
  EXPECT_EQ(first->size(), 1200u);  // the old handle stays valid for its holder
}

TEST(IntegratorCore, CorrectionIsSolidAngleTimesPolarization) {
  vi::IntegratorCore core(detector());
  core.ensure_geometry(20, 20);
  // Reference angles are computed independently from the same PONI.
  const auto angles = velquist::geometry::pixel_centre_angles(core.poni, 20, 20);
  core.with_geometry([&](const vi::GeometryState& g) {
    // Without a polarization factor, the correction is exactly the solid angle.
    EXPECT_EQ(*g.correction, angles.solid_angle);  // no polarization: c = Ω exactly
  });
  fill_cache(core);
  core.set_polarization_factor(0.9);
  core.with_geometry([&](const vi::GeometryState& g) {
    // With a factor, the correction is the polarization array combined with the solid angle by
    // correction_array.
    EXPECT_EQ(*g.correction,
              vi::correction_array(vi::polarization_array(angles.tth, angles.chi, 0.9), angles.solid_angle));
  });
  core.set_polarization_factor(std::nullopt);
  core.with_geometry([&](const vi::GeometryState& g) { EXPECT_EQ(*g.correction, angles.solid_angle); });
  // Changing polarization leaves the cached table in place, since tables are built without
  // corrections.
  EXPECT_FALSE(core.lut_1d().empty());  // tables never hold corrections
}

TEST(IntegratorCore, UnitChangeConvertsRadialAndClearsCaches) {
  vi::IntegratorCore core(detector());
  core.ensure_geometry(10, 10);
  fill_cache(core);
  // Setting the unit already in use keeps the table.
  core.set_unit(RadialUnit::TwoThetaRad);  // same unit: nothing happens
  EXPECT_FALSE(core.lut_1d().empty());
  core.set_unit(RadialUnit::TwoThetaDeg);
  EXPECT_TRUE(core.lut_1d().empty());
  const auto angles = velquist::geometry::pixel_centre_angles(core.poni, 10, 10);
  core.with_geometry([&](const vi::GeometryState& g) {
    // After a unit change, the radial array is recomputed from the pixel-centre 2θ with the
    // detector's wavelength and distance.
    EXPECT_EQ(g.radial, vi::radial_from_2theta(angles.tth, RadialUnit::TwoThetaDeg, 1e-10, 0.1));
  });
}

TEST(IntegratorCore, RefusedWavelengthKeepsThePreviousUnit) {
  // A zero wavelength makes the q units unusable.
  vi::IntegratorCore core(detector(0.0));
  core.ensure_geometry(10, 10);
  EXPECT_EQ(error_of([&] { core.set_unit(RadialUnit::QInvNm); }),
            "Wavelength must be positive for q conversion");
  // A refused unit change leaves the previous unit in place.
  EXPECT_EQ(core.unit(), RadialUnit::TwoThetaRad);
  core.ensure_geometry(10, 10);  // still usable
}

TEST(IntegratorCore, RefusedWavelengthLeavesNoHalfBuiltState) {
  vi::IntegratorCore core(detector(0.0));
  // With no geometry yet there is nothing to convert, so the unit is accepted and the wavelength
  // check moves to ensure_geometry.
  core.set_unit(RadialUnit::QInvAngstrom);  // no geometry yet: nothing to convert
  // Failing twice in the same way shows the first failure stored no partial shape: rows stays 0
  // and radial stays empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of([&] { core.ensure_geometry(8, 9); }),
              "Wavelength must be positive for q conversion");
    core.with_geometry([](const vi::GeometryState& g) {
      EXPECT_EQ(g.rows, 0u);
      EXPECT_TRUE(g.radial.empty());
    });
  }
}

// A shape whose arrays cannot be allocated (2^48 bytes each, beyond any
// address space): the rebuild fails for want of memory before anything is
// stored, so the previous state and the lock stay as they were.
TEST(IntegratorCore, OutOfMemoryRebuildKeepsStateAndLockHealthy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes instead of throwing";
#endif
  vi::IntegratorCore core(detector());
  core.ensure_geometry(10, 12);
  const auto before = core.correction_handle();
  fill_cache(core);
  // 2^45 rows × 1 column × 8 bytes gives 2^48 bytes per array.
  EXPECT_THROW(core.ensure_geometry(std::size_t{1} << 45, 1), std::bad_alloc);
  core.with_geometry([](const vi::GeometryState& g) {
    EXPECT_EQ(g.rows, 10u);
    EXPECT_EQ(g.cols, 12u);
  });
  // The failed rebuild kept the previous correction array.
  EXPECT_EQ(core.correction_handle(), before);
  EXPECT_FALSE(core.lut_1d().empty());  // nothing changed, so the tables stay
  core.set_polarization_factor(0.5);    // setters still work
  core.set_unit(RadialUnit::TwoThetaDeg);
  core.ensure_geometry(7, 9);  // and so does the next frame
  // A later 7 × 9 rebuild yields 63 corrections.
  core.with_geometry([](const vi::GeometryState& g) { EXPECT_EQ(g.correction->size(), 63u); });
}

// Integrating needs a geometry that maps pixels; construction accepts anything.
struct UnmappableCase {
  const char* name;
  // Pointer to the PoniParams member that each case overwrites.
  double velquist::poni::PoniParams::*field;
  double value;
  // A null message means the geometry is expected to integrate.
  const char* message;  // nullptr: integrates
};

class Unmappable : public ::testing::TestWithParam<UnmappableCase> {};

TEST_P(Unmappable, IntegrationNamesTheParameter) {
  velquist::poni::PoniParams p = detector();
  // Writes the case value into the chosen member through the pointer to member.
  p.*GetParam().field = GetParam().value;
  // Construction must succeed whatever the value; only ensure_geometry may refuse it.
  vi::IntegratorCore core(p);
  for (int attempt = 0; attempt < 2; ++attempt) {  // refused every time, nothing half built
    const std::string error = error_of([&] { core.ensure_geometry(6, 7); });
    // A null message becomes "", which error_of returns on success.
    EXPECT_EQ(error, GetParam().message ? GetParam().message : "");
  }
}

using PP = velquist::poni::PoniParams;
const double kInf = std::numeric_limits<double>::infinity();
INSTANTIATE_TEST_SUITE_P(
    IntegratorCore, Unmappable,
    ::testing::Values(
        UnmappableCase{"pixel1_zero", &PP::pixel1, 0.0, "pixel1 must be non-zero and finite to integrate (got 0)"},
        UnmappableCase{"pixel2_nan", &PP::pixel2, std::nan(""), "pixel2 must be non-zero and finite to integrate (got nan)"},
        UnmappableCase{"pixel1_inf", &PP::pixel1, kInf, "pixel1 must be non-zero and finite to integrate (got inf)"},
        UnmappableCase{"pixel2_negative_mirrors", &PP::pixel2, -1e-4, nullptr},
        UnmappableCase{"distance_zero", &PP::distance, 0.0, "distance must be positive and finite to integrate (got 0)"},
        UnmappableCase{"distance_negative", &PP::distance, -0.1,
                       "distance must be positive and finite to integrate (got -0.1)"},
        UnmappableCase{"distance_inf", &PP::distance, kInf, "distance must be positive and finite to integrate (got inf)"},
        UnmappableCase{"distance_nan", &PP::distance, std::nan(""),
                       "distance must be positive and finite to integrate (got nan)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(IntegratorHandle, ConstructionOrderAndDefaults) {
  vi::IntegratorSettings s;
  vi::IntegratorHandle h(detector(), s);
  EXPECT_EQ(h.core()->method, (vi::IntegrationMethod{vi::MethodKind::PixelSplit, 0}));
  EXPECT_EQ(h.core()->unit(), RadialUnit::TwoThetaRad);
  s.method = "nope";
  s.unit = "nope";
  // Both names are invalid, but only the method error is reported, so the method is parsed before
  // the unit.
  EXPECT_EQ(error_of([&] { vi::IntegratorHandle(detector(), s); }), "Unknown integration method: nope");
  s.method = "ss";
  // rfind(..., 0) == 0 checks the message prefix only; the rest lists the valid units.
  EXPECT_EQ(error_of([&] { vi::IntegratorHandle(detector(), s); }).rfind("Unknown radial unit: nope", 0), 0u);
}

TEST(IntegratorHandle, SettersRefuseWhileTheCoreIsShared) {
  vi::IntegratorHandle h(detector(), {});
  // Holding a second reference to the core marks it as shared, and every setter then refuses.
  auto batch = h.core();  // what a batch worker or multi-detector integrator holds
  const std::string in_use = "Integrator is in use by a batch operation";
  EXPECT_EQ(error_of([&] { h.set_unit("2th_deg"); }), in_use);
  // An invalid unit also gets the in-use error, so sharing is checked before the value is parsed.
  EXPECT_EQ(error_of([&] { h.set_unit("not a unit"); }), in_use);  // checked before the value
  EXPECT_EQ(error_of([&] { h.set_method("counting", {}); }), in_use);
  EXPECT_EQ(error_of([&] { h.set_polarization_factor(0.5); }), in_use);
  EXPECT_EQ(error_of([&] { h.clear_mask(); }), in_use);
  // The refused unit change did not alter the core.
  EXPECT_EQ(h.core()->unit(), RadialUnit::TwoThetaRad);
  // Dropping the extra reference lets the setters work again.
  batch.reset();
  h.set_unit("2th_deg");
  h.set_method("counting", {});
  EXPECT_EQ(h.core()->unit(), RadialUnit::TwoThetaDeg);
  EXPECT_EQ(h.core()->method.kind, vi::MethodKind::Counting);
}

TEST(IntegratorHandle, FailedSetterKeepsPreviousValue) {
  vi::IntegratorHandle h(detector(), {});
  h.set_method("supersampled", 7);
  // Zero and unknown methods both throw InvalidValue, and the earlier Supersampled 7 survives
  // both.
  EXPECT_THROW(h.set_method("ss", 0), InvalidValue);
  EXPECT_THROW(h.set_method("bogus", {}), InvalidValue);
  EXPECT_EQ(h.core()->method, (vi::IntegrationMethod{vi::MethodKind::Supersampled, 7}));
}

}  // namespace
