#pragma once
// Small detectors for the table-builder tests: the per-pixel arrays that an
// integrator's geometry state would hold, and helpers to read tables back.
#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geometry.hpp"
#include "geometry/radial_unit.hpp"
#include "lut/builders.hpp"
#include "oracles/clip.hpp"
#include "oracles/geometry.hpp"
#include "lut/detail/clip.hpp"

namespace velquist::lut::testing {

struct Detector {
  poni::PoniParams poni;
  geometry::RadialUnit unit = geometry::RadialUnit::TwoThetaRad;
  std::size_t rows = 0, cols = 0;
  std::vector<double> radial, chi;

  PixelGeometry view() const {
    PixelGeometry g;
    g.poni = poni;
    g.unit = unit;
    g.rows = rows;
    g.cols = cols;
    g.radial = radial;
    g.chi = chi;
    return g;
  }
};

// 100 µm pixels at 0.1 m; the PONI at (poni1, poni2) metres from the corner.
inline Detector make_detector(std::size_t rows, std::size_t cols, double poni1, double poni2,
                              geometry::RadialUnit unit = geometry::RadialUnit::TwoThetaRad,
                              double rot1 = 0.0, double pixel1 = 1e-4) {
  Detector d;
  d.poni.pixel1 = pixel1;
  d.poni.pixel2 = 1e-4;
  d.poni.distance = 0.1;
  d.poni.poni1 = poni1;
  d.poni.poni2 = poni2;
  d.poni.rot1 = rot1;
  d.poni.wavelength = 1e-10;
  d.unit = unit;
  d.rows = rows;
  d.cols = cols;
  const geometry::PixelAngles a = geometry::pixel_centre_angles(d.poni, rows, cols);
  d.radial = geometry::radial_from_2theta(a.tth, unit, d.poni.wavelength, d.poni.distance);
  d.chi = a.chi;
  return d;
}

// One table entry with its pixel and its weight before the row normalisation.
struct Entry {
  std::size_t row;
  std::size_t pixel;
  double weight;      // as stored (1 when the table has no weights)
  double raw_weight;  // weight × the row's sum before normalisation
};

inline std::vector<Entry> entries(const Csr& t) {
  std::vector<Entry> out;
  for (std::size_t b = 0; b < t.n_rows(); ++b) {
    for (std::uint64_t e = t.row_ptr[b]; e < t.row_ptr[b + 1]; ++e) {
      // Unweighted (counting) tables are not normalised: every entry weighs 1.
      const double w = t.has_weights() ? t.weights[e] : 1.0;
      const double raw = t.has_weights() && t.row_norm[b] > 0.0 ? w * t.row_norm[b] : w;
      out.push_back({b, t.col_idx[e], w, raw});
    }
  }
  return out;
}

// Sum over each pixel of its raw weights.
inline std::vector<double> raw_weight_per_pixel(const Csr& t, std::size_t n_pixels) {
  std::vector<double> s(n_pixels, 0.0);
  for (const Entry& e : entries(t)) s[e.pixel] += e.raw_weight;
  return s;
}

// |area| of each pixel's quadrilateral in the (radial, χ) plane, corners
// unwrapped next to the centre's χ.
inline std::vector<double> pixel_areas(const Detector& d) {
  const CornerGeometry cg = corner_geometry(d.view());
  std::vector<double> a(d.rows * d.cols);
  const std::size_t w = d.cols + 1;
  for (std::size_t j = 0; j < d.rows; ++j) {
    for (std::size_t k = 0; k < d.cols; ++k) {
      const double c = d.chi[j * d.cols + k];
      auto at = [&](std::size_t r, std::size_t col) {
        double y = cg.chi[r * w + col];
        if (y - c > M_PI) y -= 2 * M_PI;
        if (y - c < -M_PI) y += 2 * M_PI;
        return Vertex{cg.radial[r * w + col], y};
      };
      const Vertex q[4] = {at(j, k), at(j, k + 1), at(j + 1, k + 1), at(j + 1, k)};
      a[j * d.cols + k] = std::fabs(polygon_area(q, 4));
    }
  }
  return a;
}

// Normalised rows sum to 1 up to the rounding of one division per entry.
constexpr double kRowSumTol = 1e-12;

inline void expect_rows_sum_to_one(const Csr& t) {
  for (std::size_t b = 0; b < t.n_rows(); ++b) {
    if (t.row_ptr[b] == t.row_ptr[b + 1]) continue;
    double s = 0;
    for (auto e = t.row_ptr[b]; e < t.row_ptr[b + 1]; ++e) s += t.weights[e];
    EXPECT_NEAR(s, 1.0, kRowSumTol) << "row " << b;
  }
}

inline void expect_increasing_pixels(const Csr& t) {
  for (std::size_t b = 0; b < t.n_rows(); ++b) {
    for (auto e = t.row_ptr[b] + 1; e < t.row_ptr[b + 1]; ++e) {
      EXPECT_LE(t.col_idx[e - 1], t.col_idx[e]) << "row " << b;
    }
  }
}

}  // namespace velquist::lut::testing
