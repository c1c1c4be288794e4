#include "geometry/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "core/pool.hpp"

namespace velquist::geometry {

namespace {
constexpr std::size_t kGrain = 4096;

// Laboratory coordinates of the fractional pixel position (f1, f2).
inline void lab_at(const poni::PoniParams& p, const Rotation& rot, double f1, double f2, double& t1, double& t2,
                   double& t3) {
  rot.lab(f1 * p.pixel1 - p.poni1, f2 * p.pixel2 - p.poni2, t1, t2, t3);
}
}  // namespace

Rotation::Rotation(const poni::PoniParams& p)
    : s1(std::sin(p.rot1)),
      c1(std::cos(p.rot1)),
      s2(std::sin(p.rot2)),
      c2(std::cos(p.rot2)),
      s3(std::sin(p.rot3)),
      c3(std::cos(p.rot3)),
      L(p.distance) {
  // t1 = ( d2·( ((c3·s1)·s2) − (c1·s3) ) + ((d1·c2)·c3) ) − L·( (s1·s3) + s2·(c1·c3) )
  // t2 = ( d2·( ((s1·s2)·s3) + (c1·c3) ) + ((d1·c2)·s3) ) − L·( ((c1·s2)·s3) − (c3·s1) )
  // t3 = ((c1·L)·c2) + ( (d1·s2) − ((d2·c2)·s1) )
  // The pixel-independent brackets are evaluated here, with the same operations.
  a1 = ((c3 * s1) * s2) - (c1 * s3);
  b1 = L * ((s1 * s3) + s2 * (c1 * c3));
  a2 = ((s1 * s2) * s3) + (c1 * c3);
  b2 = L * (((c1 * s2) * s3) - (c3 * s1));
  c1Lc2 = (c1 * L) * c2;
}

double solid_angle(double L, double d1, double d2) {
  const double q = L / std::sqrt(L * L + (d1 * d1 + d2 * d2));
  return q * q * q;
}

void positions_at(const poni::PoniParams& p, const double* f1, const double* f2, std::size_t n,
                  double* tth, double* chi_out) {
  const Rotation rot(p);
  core::parallel_for_blocks(n, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double t1, t2, t3;
      lab_at(p, rot, f1[i], f2[i], t1, t2, t3);
      tth[i] = two_theta(t1, t2, t3);
      if (chi_out) chi_out[i] = chi(t1, t2);
    }
  });
}

void two_theta_slope_at(const poni::PoniParams& p, const double* f1, const double* f2, std::size_t n,
                        double* tth, double* slope) {
  const Rotation rot(p);
  // Change of (t1, t2, t3) per pixel step along rows (e1) and columns (e2).
  const double e1[3] = {p.pixel1 * (rot.c2 * rot.c3), p.pixel1 * (rot.c2 * rot.s3), p.pixel1 * rot.s2};
  const double e2[3] = {p.pixel2 * rot.a1, p.pixel2 * rot.a2, -(p.pixel2 * (rot.c2 * rot.s1))};
  core::parallel_for_blocks(n, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double t1, t2, t3;
      lab_at(p, rot, f1[i], f2[i], t1, t2, t3);
      tth[i] = two_theta(t1, t2, t3);
      // 2θ = atan2(ρ, t3) with ρ = √(t1² + t2²):
      // d(2θ) = (t3·dρ − ρ·dt3) / (ρ² + t3²), dρ = (t1·dt1 + t2·dt2) / ρ.
      // ρ is kept off zero: at the beam centre the slope is that of a point beside it.
      const double rho = std::max(std::sqrt(t1 * t1 + t2 * t2), 1e-300);
      const double r2 = rho * rho + t3 * t3;
      const double g1 = (t3 * (t1 * e1[0] + t2 * e1[1]) / rho - rho * e1[2]) / r2;
      const double g2 = (t3 * (t1 * e2[0] + t2 * e2[1]) / rho - rho * e2[2]) / r2;
      slope[i] = std::hypot(g1, g2);
    }
  });
}

void pixel_centre_rows(const poni::PoniParams& p, std::size_t cols, std::size_t row_begin, std::size_t row_end,
                       double* tth, double* chi_out, double* solid_angle_out) {
  const Rotation rot(p);
  const double L = p.distance;
  for (std::size_t i = row_begin; i < row_end; ++i) {
    const double d1 = centre_offset(i, p.pixel1, p.poni1);
    const std::size_t base = (i - row_begin) * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      const double d2 = centre_offset(j, p.pixel2, p.poni2);
      double t1, t2, t3;
      rot.lab(d1, d2, t1, t2, t3);
      if (tth) tth[base + j] = two_theta(t1, t2, t3);
      if (chi_out) chi_out[base + j] = chi(t1, t2);
      if (solid_angle_out) solid_angle_out[base + j] = solid_angle(L, d1, d2);
    }
  }
}

std::size_t rows_per_block(std::size_t cols) { return 1 + kGrain / (cols ? cols : 1); }

void pixel_centre_values(const poni::PoniParams& p, std::size_t rows, std::size_t cols, double* tth,
                         double* chi_out, double* solid_angle_out) {
  // Each value depends on its own pixel only, so the result is the same for
  // any partition of the rows.
  core::parallel_for_blocks(rows, rows_per_block(cols), [&](std::size_t r0, std::size_t r1) {
    const std::size_t at = r0 * cols;
    pixel_centre_rows(p, cols, r0, r1, tth ? tth + at : nullptr, chi_out ? chi_out + at : nullptr,
                      solid_angle_out ? solid_angle_out + at : nullptr);
  });
}

std::vector<double> pixel_centre_chi(const poni::PoniParams& p, std::size_t rows, std::size_t cols) {
  std::vector<double> out(rows * cols);
  pixel_centre_values(p, rows, cols, nullptr, out.data(), nullptr);
  return out;
}

}  // namespace velquist::geometry
