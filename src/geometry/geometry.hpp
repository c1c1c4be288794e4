#pragma once
// Pixel geometry: PONI parameters → scattering angle 2θ, azimuth χ and the
// solid-angle factor, at pixel centres or at any fractional pixel position.
//
// The floating-point operations are grouped exactly as documented below:
// integration results and calibration refinement are reproducible to the
// last bit only with this grouping (and with -ffp-contract=off).
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "poni/poni.hpp"

namespace velquist::geometry {

// Rotation terms computed once per call from the PONI parameters.
struct Rotation {
  double s1, c1, s2, c2, s3, c3, L;
  double a1, b1;  // t1 = (d2·a1 + (d1·c2)·c3) − b1
  double a2, b2;  // t2 = (d2·a2 + (d1·c2)·s3) − b2
  double c1Lc2;   // t3 = c1Lc2 + (d1·s2 − (d2·c2)·s1)

  explicit Rotation(const poni::PoniParams& p);

  // Laboratory coordinates of the detector point at (d1, d2) metres from the PONI.
  // Runs in the hot loop of every geometry pass: keep the grouping.
  void lab(double d1, double d2, double& t1, double& t2, double& t3) const {
    t1 = (d2 * a1 + ((d1 * c2) * c3)) - b1;
    t2 = (d2 * a2 + ((d1 * c2) * s3)) - b2;
    t3 = c1Lc2 + ((d1 * s2) - ((d2 * c2) * s1));
  }
};

// 2θ in [0, π] from laboratory coordinates. Inline: it runs once per point
// in every geometry pass and every refinement evaluation.
inline double two_theta(double t1, double t2, double t3) {
  return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3);
}
// χ in [−π, π]; atan2(0, 0) = 0.
inline double chi(double t1, double t2) { return std::atan2(t1, t2); }
// (L / √(L² + d1² + d2²))³; rotations do not enter it.
double solid_angle(double L, double d1, double d2);

// Offset (metres) of the centre of pixel row or column `i` from the PONI
// along an axis with pixels of `pixel` metres: multiply, then subtract.
inline double centre_offset(std::size_t i, double pixel, double poni) {
  return (static_cast<double>(i) + 0.5) * pixel - poni;
}

// χ at the centre of pixel (i, j), the same bits as pixel_centre_chi, for
// callers that need it at a few pixels only. `rot` is Rotation(p).
inline double centre_chi(const poni::PoniParams& p, const Rotation& rot, std::size_t i, std::size_t j) {
  double t1, t2, t3;
  rot.lab(centre_offset(i, p.pixel1, p.poni1), centre_offset(j, p.pixel2, p.poni2), t1, t2, t3);
  return chi(t1, t2);
}

// 2θ and χ at fractional pixel positions (f1 along rows, f2 along columns,
// in pixels from the outer corner of pixel (0, 0)). f1 and f2 have equal length.
void positions_at(const poni::PoniParams& p, const double* f1, const double* f2, std::size_t n,
                  double* tth, double* chi);

// 2θ at fractional pixel positions, as positions_at gives it, and its change
// per pixel step across the ring there: the length of the gradient of 2θ
// with respect to (f1, f2). Calibration measures ring widths and distances
// in pixels with it.
void two_theta_slope_at(const poni::PoniParams& p, const double* f1, const double* f2, std::size_t n,
                        double* tth, double* slope);

// χ alone at pixel centres, the same values as pixel_centre_values gives.
std::vector<double> pixel_centre_chi(const poni::PoniParams& p, std::size_t rows, std::size_t cols);

// The pixel-centre values of rows [row_begin, row_end) of an image `cols`
// pixels wide, on the calling thread, into buffers of (row_end − row_begin)·cols
// values whose first element belongs to pixel (row_begin, 0); a null buffer is
// skipped. These are the values of every pixel-centre pass, so
// callers that need only some of the arrays, or derive others from them block
// by block, get the same bits without holding whole-image intermediates.
void pixel_centre_rows(const poni::PoniParams& p, std::size_t cols, std::size_t row_begin, std::size_t row_end,
                       double* tth, double* chi, double* solid_angle);

// The same values for a whole image, on the pool, into buffers of rows·cols
// values; a null buffer is skipped.
void pixel_centre_values(const poni::PoniParams& p, std::size_t rows, std::size_t cols, double* tth,
                         double* chi, double* solid_angle);

// Rows per parallel block of the pixel-centre passes for an image `cols`
// pixels wide (about 4096 pixels per block).
std::size_t rows_per_block(std::size_t cols);

}  // namespace velquist::geometry
