// The pixel-splitting builders without a χ array (as the integrator builds
// them: it keeps none) compute the centre χ of the few pixels whose corners
// straddle the ±π cut or surround the beam centre; every table must equal,
// bit for bit, the one built from the whole χ array.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "detector.hpp"

namespace {

using namespace velquist::lut;
using namespace velquist::lut::testing;

void expect_same_doubles(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << what << " at " << i;
  }
}

void expect_same_table(const Csr& a, const Csr& b) {
  EXPECT_EQ(a.row_ptr, b.row_ptr);
  EXPECT_EQ(a.col_idx, b.col_idx);
  expect_same_doubles(a.weights, b.weights, "weights");
  expect_same_doubles(a.row_norm, b.row_norm, "row sums");
}

struct ChiCase {
  const char* name;
  friend void PrintTo(const ChiCase& c, std::ostream* os) { *os << c.name; }
  std::size_t rows, cols;
  double poni1, poni2;
  double rot1, rot2, rot3;
  double pixel1;
};

Detector detector_of(const ChiCase& c) {
  Detector d = make_detector(c.rows, c.cols, c.poni1, c.poni2, velquist::geometry::RadialUnit::TwoThetaDeg, c.rot1,
                             c.pixel1);
  if (c.rot2 != 0.0 || c.rot3 != 0.0) {
    d.poni.rot2 = c.rot2;
    d.poni.rot3 = c.rot3;
    const velquist::geometry::PixelAngles a = velquist::geometry::pixel_centre_angles(d.poni, c.rows, c.cols);
    d.radial = velquist::geometry::radial_from_2theta(a.tth, d.unit, d.poni.wavelength, d.poni.distance);
    d.chi = a.chi;
  }
  return d;
}

class WithoutChiArray : public ::testing::TestWithParam<ChiCase> {};

TEST_P(WithoutChiArray, PixelSplitTablesMatchTheOnesFromTheArray) {
  const Detector d = detector_of(GetParam());
  const PixelGeometry with = d.view();
  PixelGeometry without = with;
  without.chi = {};
  expect_same_table(build_pixel_split_1d(with, 37, std::nullopt), build_pixel_split_1d(without, 37, std::nullopt));
  expect_same_table(build_pixel_split_1d(with, 11, RadialRange{0.5, 3.0}),
                    build_pixel_split_1d(without, 11, RadialRange{0.5, 3.0}));
  expect_same_table(build_pixel_split_2d(with, 13, 36, std::nullopt),
                    build_pixel_split_2d(without, 13, 36, std::nullopt));
  // A ranged axis across the cut: pixels there are cut once per turn.
  const AzimuthalAxis across_cut{3.0, 0.05};
  expect_same_table(build_pixel_split_2d(with, 9, 12, across_cut), build_pixel_split_2d(without, 9, 12, across_cut));
}

// 100 µm pixels at 0.1 m (make_detector); the PONI given in metres.
INSTANTIATE_TEST_SUITE_P(
    Lut, WithoutChiArray,
    ::testing::Values(
        ChiCase{"poni_inside", 40, 50, 0.00213, 0.00237, 0.0, 0.0, 0.0, 1e-4},
        ChiCase{"poni_on_a_pixel_corner", 30, 30, 0.0015, 0.001, 0.0, 0.0, 0.0, 1e-4},
        ChiCase{"poni_on_a_pixel_centre", 30, 30, 0.00155, 0.00105, 0.0, 0.0, 0.0, 1e-4},
        ChiCase{"tilted_and_rotated", 40, 30, 0.0021, 0.0013, 0.05, -0.03, 1.0, 1e-4},
        ChiCase{"cut_along_a_pixel_row", 20, 20, 0.001, 0.0015, 0.0, 0.0, 1.5707963267948966, 1e-4},
        ChiCase{"poni_outside", 25, 20, -0.003, 0.004, 0.02, 0.0, 0.0, 1e-4},
        // Rows of zero height: every pixel is a segment, placed by its centre.
        ChiCase{"zero_area_pixels", 6, 40, 0.0, 0.002, 0.0, 0.0, 0.0, 0.0},
        ChiCase{"nan_rotation", 8, 9, 0.0004, 0.0004, std::nan(""), 0.0, 0.0, 1e-4}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
