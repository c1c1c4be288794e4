// Pixel geometry against reference values computed with the documented
// operation grouping. The only freedom left is the rounding of the math
// library's sin, cos, atan2 and sqrt, so values must agree to a few ulps
// (EXPECT_DOUBLE_EQ allows 4).
#include <gtest/gtest.h>

#include <cmath>

#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "oracles/geometry.hpp"

namespace {

using velquist::poni::PoniParams;
namespace geo = velquist::geometry;

// The PONI is 0.01 m from the origin on both axes with 100 µm pixels, which is position 100. That
// is the corner shared by pixels 99 and 100. The detector distance is 1000 pixels.
PoniParams base(double rot1 = 0, double rot2 = 0, double rot3 = 0) {
  PoniParams p;
  p.pixel1 = 1e-4;
  p.pixel2 = 1e-4;
  p.poni1 = 0.01;
  p.poni2 = 0.01;
  p.distance = 0.1;
  p.rot1 = rot1;
  p.rot2 = rot2;
  p.rot3 = rot3;
  return p;
}

struct AngleCase {
  const char* name;
  double rot1, rot2, rot3;
  // Pixel (i, j) has its centre at positions (i + 0.5, j + 0.5).
  double row, col;  // pixel indices; the centre is at +0.5
  double tth;       // NaN: not checked
  double chi;
};

class PixelAngles : public ::testing::TestWithParam<AngleCase> {};

TEST_P(PixelAngles, MatchReferenceValues) {
  const AngleCase& c = GetParam();
  // The corner pixel's centre lies 99.5 pixels before the PONI on both axes. Its radial offset is
  // 14.07 mm at 100 mm distance, so 2θ = atan(0.1407) ≈ 0.1398. Both offsets are negative, so χ =
  // -3π/4.
  double f1 = c.row + 0.5, f2 = c.col + 0.5, tth = 0, chi = 0;
  geo::positions_at(base(c.rot1, c.rot2, c.rot3), &f1, &f2, 1, &tth, &chi);
  if (!std::isnan(c.tth)) {
    EXPECT_DOUBLE_EQ(tth, c.tth);
  }
  if (!std::isnan(c.chi)) {
    EXPECT_DOUBLE_EQ(chi, c.chi);
  }
}

// Either expected angle may be this NaN, which MatchReferenceValues skips.
const double kNo = std::nan("");

// With pixel 200, 100 the offsets are 100.5 and 0.5, giving χ ≈ π/2 - 0.005. With pixel 100, 200
// they are swapped, giving 0.005. So χ is atan2 of the axis-1 offset over the axis-2 offset.
INSTANTIATE_TEST_SUITE_P(
    Geometry, PixelAngles,
    ::testing::Values(
        AngleCase{"corner_pixel", 0, 0, 0, 0, 0, 0.1397963919507068, -2.356194490192345},
        AngleCase{"below_poni_axis1", 0, 0, 0, 200, 100, kNo, 1.5658212434640426},
        AngleCase{"along_axis2", 0, 0, 0, 100, 200, kNo, 0.004975083330854046},
        AngleCase{"rot1", 0.1, 0, 0, 100, 100, 0.10050123954094482, kNo},
        AngleCase{"rot2", 0, 0.1, 0, 100, 100, kNo, -1.5657629430515196},
        AngleCase{"all_rotations", 0.05, -0.02, 0.3, 200, 300, 0.27432234205495387,
                  0.14798578049439462}),
    [](const auto& info) { return std::string(info.param.name); });

// The value 0.971 agrees with cos³ of this pixel's 2θ, cos(0.1398)³ ≈ 0.9710.
TEST(PixelGeometry, SolidAngleOfCornerPixel) {
  const auto a = geo::pixel_centre_angles(base(), 1, 1);
  EXPECT_DOUBLE_EQ(a.solid_angle[0], 0.971017750813508);
  EXPECT_DOUBLE_EQ(a.tth[0], 0.1397963919507068);
}

// The arrays are row-major, pixel (i, j) at i * cols + j. They must match positions_at bit for
// bit, so the two paths must keep the same operations.
TEST(PixelGeometry, CentreArraysEqualPositionsAtCentres) {
  const PoniParams p = base(0.05, -0.02, 0.3);
  const std::size_t rows = 7, cols = 5;
  const auto a = geo::pixel_centre_angles(p, rows, cols);
  ASSERT_EQ(a.tth.size(), rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      double f1 = i + 0.5, f2 = j + 0.5, tth, chi;
      geo::positions_at(p, &f1, &f2, 1, &tth, &chi);
      EXPECT_EQ(a.tth[i * cols + j], tth);  // same operations: bit-identical
      EXPECT_EQ(a.chi[i * cols + j], chi);
    }
  }
}

// Solid angle is compared exactly and 2θ to within 1e-15, while χ must change.
TEST(PixelGeometry, Rot3ChangesChiOnly) {
  const auto a = geo::pixel_centre_angles(base(0.05, -0.02, 0.0), 40, 30);
  const auto b = geo::pixel_centre_angles(base(0.05, -0.02, 0.7), 40, 30);
  EXPECT_EQ(a.solid_angle, b.solid_angle);
  for (std::size_t k = 0; k < a.tth.size(); ++k) {
    // Rotating about the beam axis keeps each pixel's distance from it.
    EXPECT_NEAR(a.tth[k], b.tth[k], 1e-15);
  }
  EXPECT_NE(a.chi, b.chi);
}

// With the PONI on pixel (0, 0)'s centre, that pixel's solid angle must be exactly 1.0, not just
// close to it.
TEST(PixelGeometry, PoniPixelHasUnitSolidAngle) {
  PoniParams p = base();
  p.poni1 = p.poni2 = 0.5 * p.pixel1;  // centre of pixel (0, 0)
  EXPECT_EQ(geo::pixel_centre_angles(p, 1, 1).solid_angle[0], 1.0);
}

// Zero rows, zero columns or both give empty arrays rather than an error.
TEST(PixelGeometry, EmptyImageGivesEmptyArrays) {
  for (auto [r, c] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    const auto a = geo::pixel_centre_angles(base(), r, c);
    EXPECT_TRUE(a.tth.empty() && a.chi.empty() && a.solid_angle.empty());
  }
}

// Signed zeros follow atan2: a -0.0 first argument with a negative second gives -π, and +0.0 gives
// π.
TEST(PixelGeometry, ChiAtanSignedZeros) {
  EXPECT_EQ(geo::chi(0.0, 0.0), 0.0);
  EXPECT_EQ(geo::chi(-0.0, -1.0), -M_PI);
  EXPECT_EQ(geo::chi(0.0, -1.0), M_PI);
}

// A 2 × 3 image has 3 × 4 = 12 corners in row-major order. The first row of corners runs over
// columns 0 to 3, and the last corner is (2, 3).
TEST(CornerGrid, TwoByThreeImage) {
  const auto [r, c] = geo::corner_grid(2, 3);
  ASSERT_EQ(r.size(), 12u);
  ASSERT_EQ(c.size(), 12u);
  const double first_r[] = {0, 0, 0, 0}, first_c[] = {0, 1, 2, 3};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(r[k], first_r[k]);
    EXPECT_EQ(c[k], first_c[k]);
  }
  EXPECT_EQ(r.back(), 2.0);
  EXPECT_EQ(c.back(), 3.0);
}

// The 300 × 257 arrays computed in arenas of one and two threads must be identical, so splitting
// work across threads must not change any value.
TEST(PixelGeometry, SameArraysForAnyPoolSize) {
  const PoniParams p = base(0.05, -0.02, 0.3);
  velquist::core::Arena one(1), two(2);
  geo::PixelAngles a, b;
  one.execute([&] { a = geo::pixel_centre_angles(p, 300, 257); });
  two.execute([&] { b = geo::pixel_centre_angles(p, 300, 257); });
  EXPECT_EQ(a.tth, b.tth);
  EXPECT_EQ(a.chi, b.chi);
  EXPECT_EQ(a.solid_angle, b.solid_angle);
}

}  // namespace
