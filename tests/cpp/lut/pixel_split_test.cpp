// Pixel-splitting tables: area conservation, the χ = ±π seam, radial ranges,
// row normalisation and the zero-area rule.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cmath>
#include <set>

#include "detector.hpp"

namespace {

using namespace velquist::lut;
using namespace velquist::lut::testing;
using velquist::geometry::RadialUnit;

constexpr double kPi = 3.141592653589793;

// Areas recovered as normalised weight × row sum carry a few roundings, and
// the pieces of a pixel add up to its area up to the roundings of the clip.
constexpr double kAreaRelTol = 1e-9;

// A 40 × 50 detector with the PONI inside it, away from pixel edges.
Detector inside_poni(RadialUnit unit = RadialUnit::TwoThetaRad) {
  return make_detector(40, 50, 0.00213, 0.00237, unit, 0.01);
}

// Every pixel's pieces add up to its whole area (a clipping fault loses or
// duplicates area), rows are normalised and list pixels in increasing order.
void expect_well_formed_split(const Csr& t, const Detector& d) {
  const std::vector<double> area = pixel_areas(d);
  const std::vector<double> got = raw_weight_per_pixel(t, area.size());
  for (std::size_t p = 0; p < area.size(); ++p) {
    EXPECT_NEAR(got[p], area[p], kAreaRelTol * area[p]) << "pixel " << p;
  }
  expect_rows_sum_to_one(t);
  expect_increasing_pixels(t);
}

struct SplitCase {
  const char* name;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
  RadialUnit unit;
  std::size_t n_bins;
};

class PixelSplit1d : public ::testing::TestWithParam<SplitCase> {};

// Without a range every pixel lies on the axis and keeps its whole area.
TEST_P(PixelSplit1d, PiecesConserveEachPixelsArea) {
  const SplitCase& c = GetParam();
  const Detector d = inside_poni(c.unit);
  const Lut1d t = build_pixel_split_1d(d.view(), c.n_bins, std::nullopt);
  ASSERT_EQ(t.n_bins(), c.n_bins);
  expect_well_formed_split(t, d);
}

INSTANTIATE_TEST_SUITE_P(Lut, PixelSplit1d,
                         ::testing::Values(SplitCase{"one_bin", RadialUnit::TwoThetaRad, 1},
                                           SplitCase{"coarse_2th_deg", RadialUnit::TwoThetaDeg, 7},
                                           SplitCase{"fine_q_nm", RadialUnit::QInvNm, 300},
                                           SplitCase{"d_spacing", RadialUnit::DSpacingAngstrom, 40},
                                           SplitCase{"r_mm", RadialUnit::RadiusMm, 25}),
                         [](const auto& i) { return std::string(i.param.name); });

// A corner of the pixel grid exactly at 2θ = 0 has no d-spacing: the four
// pixels around it reach d = ∞ and get no piece, in 1-D and 2-D; every other
// pixel keeps its whole area.
TEST(PixelSplit, PixelsTouchingTwoThetaZeroHaveNoDSpacing) {
  constexpr double kPixel = 1.0 / 8192;  // exact, so that the corner (20, 30) is exactly the PONI
  Detector d = make_detector(40, 50, 20 * kPixel, 30 * kPixel, RadialUnit::DSpacingAngstrom, 0.0, kPixel);
  d.poni.pixel2 = kPixel;
  const velquist::geometry::PixelAngles a = velquist::geometry::pixel_centre_angles(d.poni, d.rows, d.cols);
  d.radial = velquist::geometry::radial_from_2theta(a.tth, d.unit, d.poni.wavelength, d.poni.distance);
  d.chi = a.chi;
  const CornerGeometry cg = corner_geometry(d.view());
  ASSERT_TRUE(std::isnan(cg.radial[20 * 51 + 30]));
  const std::set<std::size_t> around = {19 * 50 + 29, 19 * 50 + 30, 20 * 50 + 29, 20 * 50 + 30};
  const std::vector<double> area = pixel_areas(d);
  const Lut1d t1 = build_pixel_split_1d(d.view(), 30, std::nullopt);
  const Lut2d t2 = build_pixel_split_2d(d.view(), 30, 8, std::nullopt);
  for (const Csr* t : {static_cast<const Csr*>(&t1), static_cast<const Csr*>(&t2)}) {
    const std::vector<double> got = raw_weight_per_pixel(*t, area.size());
    for (std::size_t p = 0; p < area.size(); ++p) {
      if (around.count(p)) {
        EXPECT_EQ(got[p], 0.0) << "pixel " << p;
      } else {
        EXPECT_NEAR(got[p], area[p], kAreaRelTol * area[p]) << "pixel " << p;
      }
    }
    expect_rows_sum_to_one(*t);
  }
}

// A single pixel well inside one of five bins: one entry, whose weight before
// normalisation (the row's sum) is exactly the pixel's area, because a
// quadrilateral inside the clip rectangle comes back unchanged.
TEST(PixelSplit1d, PixelInsideOneBinHasOneEntryWithItsWholeArea) {
  const Detector d = make_detector(1, 1, 0.0005, 0.0007);
  const double area = pixel_areas(d)[0];
  const Lut1d t = build_pixel_split_1d(d.view(), 5, RadialRange{d.radial[0] - 0.25, d.radial[0] + 0.25});
  ASSERT_EQ(t.n_entries(), 1u);
  const std::size_t row = entries(t)[0].row;
  EXPECT_EQ(row, 2u);
  EXPECT_EQ(t.weights[0], 1.0);
  EXPECT_EQ(t.row_norm[row], area);
}

TEST(PixelSplit1d, AxisSpansTheCornerGrid) {
  const Detector d = inside_poni();
  const CornerGeometry cg = corner_geometry(d.view());
  const Lut1d t = build_pixel_split_1d(d.view(), 10, std::nullopt);
  EXPECT_EQ(t.radial_min, *std::min_element(cg.radial.begin(), cg.radial.end()));
  const double hi = *std::max_element(cg.radial.begin(), cg.radial.end());
  EXPECT_EQ(t.radial_step, (hi + 2.220446049250313e-15 - t.radial_min) / 10);
}

// Only the part of a pixel inside the range counts; pixels wholly outside it
// occur nowhere; pixels wholly inside keep their whole area.
TEST(PixelSplit1d, RadialRangeCutsThroughPixels) {
  const Detector d = inside_poni();
  const CornerGeometry cg = corner_geometry(d.view());
  const double lo = 0.01, hi = 0.02;
  const Lut1d t = build_pixel_split_1d(d.view(), 5, RadialRange{lo, hi});
  EXPECT_EQ(t.radial_min, lo);
  const std::vector<double> area = pixel_areas(d);
  const std::vector<double> got = raw_weight_per_pixel(t, area.size());
  std::size_t cut = 0;
  for (std::size_t j = 0; j < d.rows; ++j) {
    for (std::size_t k = 0; k < d.cols; ++k) {
      const std::size_t w = d.cols + 1, p = j * d.cols + k;
      const double xs[4] = {cg.radial[j * w + k], cg.radial[j * w + k + 1],
                            cg.radial[(j + 1) * w + k], cg.radial[(j + 1) * w + k + 1]};
      const double x_min = *std::min_element(xs, xs + 4), x_max = *std::max_element(xs, xs + 4);
      if (x_max < lo || x_min > hi) {
        EXPECT_EQ(got[p], 0.0) << "pixel " << p << " lies outside the range";
      } else if (x_min > lo && x_max < hi) {
        EXPECT_NEAR(got[p], area[p], kAreaRelTol * area[p]) << "pixel " << p;
      } else {
        ++cut;
        EXPECT_GT(got[p], 0.0);
        EXPECT_LT(got[p], area[p]) << "pixel " << p << " straddles a range edge";
      }
    }
  }
  EXPECT_GT(cut, 0u);
  expect_rows_sum_to_one(t);
}

// With pixel1 = 0 every quadrilateral collapses to a segment (area exactly 0):
// each pixel goes whole, weight 1, to the bin of its centre, or nowhere when
// the centre is off the axis.
TEST(PixelSplit1d, ZeroAreaPixelGoesToTheBinOfItsCentre) {
  const Detector d = make_detector(3, 30, 0.0, 0.00151, RadialUnit::TwoThetaRad, 0.0, 0.0);
  const double lo = 0.003, hi = 0.012;
  const Lut1d t = build_pixel_split_1d(d.view(), 4, RadialRange{lo, hi});
  std::vector<int> seen(d.radial.size(), 0);
  for (const Entry& e : entries(t)) {
    EXPECT_EQ(e.raw_weight, 1.0);
    EXPECT_EQ(e.row, static_cast<std::size_t>(std::floor((d.radial[e.pixel] - lo) / t.radial_step)));
    ++seen[e.pixel];
  }
  for (std::size_t p = 0; p < seen.size(); ++p) {
    const double u = (d.radial[p] - lo) / t.radial_step;
    EXPECT_EQ(seen[p], u >= 0 && u < 4 ? 1 : 0) << "pixel " << p;
  }
}

// The PONI `offset` pixel into row 20: the pixels of row 20 left of the PONI
// have corners at χ ≈ +π and χ ≈ −π. With offset 0.3 their centres lie on
// the +π side, with 0.7 on the −π side, so both unwrapping directions run.
struct SeamCase {
  const char* name;
  friend void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }
  double offset;
};

class Seam : public ::testing::TestWithParam<SeamCase> {
 protected:
  Detector detector() const { return make_detector(40, 50, (20 + GetParam().offset) * 1e-4, 0.00257); }
  std::vector<std::size_t> seam_pixels(const Detector& d) const {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < 20; ++k) out.push_back(20 * d.cols + k);
    return out;
  }
};

TEST_P(Seam, OneDimensionalSplitsByRadiusOnlyWithItsNeighboursArea) {
  const Detector d = detector();
  const Lut1d t = build_pixel_split_1d(d.view(), 40, std::nullopt);
  const std::vector<double> got = raw_weight_per_pixel(t, d.radial.size());
  for (std::size_t p : seam_pixels(d)) {
    // Neighbours one row up and down have nearly the same size; unwrapped
    // wrongly, the seam pixel would span 2π in χ instead.
    const double neighbour = 0.5 * (got[p - d.cols] + got[p + d.cols]);
    EXPECT_NEAR(got[p] / neighbour, 1.0, 0.05) << "pixel " << p;
  }
}

TEST_P(Seam, TwoDimensionalLandsInFirstAndLastAzimuthalBinsOnly) {
  const Detector d = detector();
  const std::size_t n_rad = 10, n_az = 36;
  const Lut2d t = build_pixel_split_2d(d.view(), n_rad, n_az, std::nullopt);
  const std::vector<double> area = pixel_areas(d);
  const std::vector<double> got = raw_weight_per_pixel(t, area.size());
  for (std::size_t p : seam_pixels(d)) {
    std::set<std::size_t> az;
    for (const Entry& e : entries(t)) {
      if (e.pixel == p) az.insert(e.row / n_rad);
    }
    EXPECT_EQ(az, (std::set<std::size_t>{0, n_az - 1})) << "pixel " << p;
    EXPECT_NEAR(got[p], area[p], kAreaRelTol * area[p]) << "pixel " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Lut, Seam,
                         ::testing::Values(SeamCase{"centre_near_plus_pi", 0.3},
                                           SeamCase{"centre_near_minus_pi", 0.7}),
                         [](const auto& i) { return std::string(i.param.name); });

struct Split2dCase {
  const char* name;
  friend void PrintTo(const Split2dCase& c, std::ostream* os) { *os << c.name; }
  std::size_t n_radial, n_azimuthal;
  std::optional<AzimuthalAxis> azimuthal;
};

class PixelSplit2d : public ::testing::TestWithParam<Split2dCase> {};

// Bins that cover the whole circle (or more) drop no piece: each pixel's
// pieces add up to its area.
TEST_P(PixelSplit2d, PiecesConserveEachPixelsArea) {
  const Split2dCase& c = GetParam();
  const Detector d = inside_poni();
  const Lut2d t = build_pixel_split_2d(d.view(), c.n_radial, c.n_azimuthal, c.azimuthal);
  ASSERT_EQ(t.n_rows(), c.n_radial * c.n_azimuthal);
  EXPECT_EQ(t.n_radial, c.n_radial);
  EXPECT_EQ(t.n_azimuthal, c.n_azimuthal);
  expect_well_formed_split(t, d);
}

INSTANTIATE_TEST_SUITE_P(
    Lut, PixelSplit2d,
    ::testing::Values(Split2dCase{"full_circle", 12, 36, std::nullopt},
                      Split2dCase{"one_cell", 1, 1, std::nullopt},
                      Split2dCase{"circle_as_pair", 8, 9, AzimuthalAxis{-kPi + kPi / 9, 2 * kPi / 9}},
                      Split2dCase{"shifted_circle", 8, 9, AzimuthalAxis{0.05 + kPi / 9, 2 * kPi / 9}},
                      Split2dCase{"wider_than_circle", 8, 1, AzimuthalAxis{0.5, 7.0}}),
    [](const auto& i) { return std::string(i.param.name); });

// A pair narrower than the circle keeps only what lies on it: the quarter
// (0, π/2) in 10° bins holds exactly the pieces that the whole circle in 10°
// bins puts into its bins 18 to 26, and nothing else.
TEST(PixelSplit2d, NarrowPairKeepsOnlyItsStretchOfTheCircle) {
  const Detector d = inside_poni();
  const double da = kPi / 18;
  const std::size_t n_rad = 6;
  const Lut2d full = build_pixel_split_2d(d.view(), n_rad, 36, AzimuthalAxis{-kPi + da / 2, da});
  const Lut2d quarter = build_pixel_split_2d(d.view(), n_rad, 9, AzimuthalAxis{da / 2, da});
  std::map<std::pair<std::size_t, std::size_t>, double> expected, got;
  for (const Entry& e : entries(full)) {
    const std::size_t a = e.row / n_rad;
    if (a >= 18 && a < 27) expected[{e.row - 18 * n_rad, e.pixel}] += e.raw_weight;
  }
  for (const Entry& e : entries(quarter)) got[{e.row, e.pixel}] += e.raw_weight;
  ASSERT_FALSE(expected.empty());
  // Cell edges are computed from different origins, so areas agree to rounding.
  for (const auto& [key, area] : expected) {
    const auto it = got.find(key);
    if (area < 1e-12 * kPi) continue;  // slivers at a cell edge may round to nothing
    ASSERT_NE(it, got.end()) << "row " << key.first << " pixel " << key.second;
    EXPECT_NEAR(it->second, area, 1e-9 * area);
  }
  for (const auto& [key, area] : got) {
    if (area < 1e-12 * kPi) continue;
    EXPECT_TRUE(expected.count(key)) << "row " << key.first << " pixel " << key.second;
  }
}

// Tiny cells cost at most the axis's own cells per pixel, not one cell per
// step across the pixel's whole χ extent (which would never finish).
TEST(PixelSplit2d, TinyAzimuthalCellsStayBounded) {
  const Detector d = inside_poni();
  const Lut2d t = build_pixel_split_2d(d.view(), 4, 8, AzimuthalAxis{0.1, 1e-12});
  EXPECT_LE(t.n_entries(), d.radial.size());
}

}  // namespace
