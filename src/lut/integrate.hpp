#pragma once
// Applying a lookup table to an image: one pass over the table's rows, each
// row one output bin. The mask and the correction factors are per-pixel
// arrays read through the table's pixel indices; tables never hold them.
//
// Per row, over the entries whose pixel is not masked, in entry order:
//   S = Σ w·I (signal), N = Σ w·c (normalisation), V = Σ w²·var (variance,
//   var = I when I > 0, else 0), K = Σ w (weight count).
//
// The engine applies its cached tables in pixel order (pixel_order.hpp),
// with the same sums in the same order. What stays here: the inputs and
// helpers every kernel shares, and the spread kernel row by row, for the
// histogram's spread route, whose counting table is built for one call and
// applied once (rearranging it would cost more than the one pass it speeds
// up).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "lut/lut.hpp"
#include "lut/values.hpp"
#include "pattern/results.hpp"

namespace velquist::lut {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Per-pixel arrays, row-major, n_pixels long; every pixel index of the table
// must be below n_pixels.
struct PixelData {
  Values values;                       // raw intensities I, in the frame's type
  const double* correction = nullptr;  // c = polarization × solid angle
  const std::uint8_t* mask = nullptr;  // null: no pixel masked; non-zero byte: skip
  std::size_t n_pixels = 0;
  // Corrections of the workflow layer's integrations (null: none; the
  // module's own calls never set them). Read by the means of the
  // pixel-ordered tables only.
  const double* dark = nullptr;           // D: a pixel's value enters the sums as I − D
  // Added to the Poisson variance max(I, 0) of the raw value: V = Σ w²·max(I, 0) + Σ w²·dark_variance,
  // the second sum once per series (RowNorms).
  const double* dark_variance = nullptr;
  const double* variance = nullptr;       // replaces the Poisson variance
  // Errors from the pixels themselves: an entry's variance is its squared
  // deviation from what the bin's mean predicts for it, (I − D − c·mean)².
  bool deviation_variance = false;

  bool has_corrections() const { return dark || dark_variance || variance || deviation_variance; }
};

// Per-row sums that depend on the table, the correction array and the mask
// but not on the image: N = Σ w·c and K = Σ w, in entry order. Computed once
// per series and passed to the kernels, a frame then reads only the table and
// the image. The kernels give the same bits with or without them.
struct RowNorms {
  std::vector<double> N;
  std::vector<double> K;
  // Σ w²·dark_variance when the pixels have one (PixelData), else empty: the
  // dark's share of every frame's variance sums, the same for every frame.
  std::vector<double> dark_variance;
};

// Per row, the factor back to the weights as built: the row's weight sum
// before normalisation where the table is weighted and that sum is positive,
// else 1.
std::vector<double> row_scales(const Csr& table, bool weighted);

namespace detail {

// `term`, or +0.0 when `mask_byte` is non-zero, without a branch. A row sum
// starts at +0.0 and is never −0.0 (x + (−x) rounds to +0.0), so adding +0.0
// for a masked entry leaves every bit of it as skipping the entry would, NaN
// and infinite pixel values included: they never reach the sum. Random masks
// would otherwise mispredict a branch on every few entries.
inline double unless_masked(double term, std::uint8_t mask_byte) {
  const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(mask_byte == 0);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(term) & keep);
}

// Poisson variance of a raw value: I when I > 0, else 0 (NaN gives 0).
inline double poisson_variance(double I) { return I > 0.0 ? I : 0.0; }

// Whether an entry of weight w on a pixel of correction c and value I counts
// for the spread (0 < c·w < ∞, w and c positive and finite, I and x = I / c
// finite); if so, x is its corrected value.
inline bool spread_value(double w, double c, double I, double& x) {
  const double u = c * w;
  if (!(u > 0.0 && u < kInfinity)) return false;
  if (!(w > 0.0 && w < kInfinity) || !(c > 0.0 && c < kInfinity)) return false;
  if (!(I - I == 0.0)) return false;  // NaN or infinite
  x = I / c;
  return x - x == 0.0;
}

// The spread of a row whose plain sums overflowed: corrected values beyond
// about 1e150 square past the largest double although their spread is
// finite. The same two passes run on the values divided by a power of two
// that brings the largest to [0.5, 1), and the result is scaled back; the
// division is exact, so only the rounding of the sums differs from an
// unbounded computation. `each(f)` calls f(x, u) for the row's usable
// entries in entry order; U is their Σ u. Rows that do not overflow never
// come here, so their results keep every bit.
template <class Each>
double spread_by_scaling(Each&& each, double U) {
  double largest = 0.0;
  each([&](double x, double) { largest = std::fmax(largest, std::fabs(x)); });
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double down = std::ldexp(1.0, -exponent);
  bool first = true;
  double K0 = 0.0, D = 0.0;
  each([&](double x, double u) {
    const double y = x * down;
    if (first) {
      K0 = y;
      first = false;
    }
    D += u * (y - K0);
  });
  const double m = D / U;
  double M2 = 0.0;
  each([&](double x, double u) {
    const double d = (x * down - K0) - m;
    M2 += u * (d * d);
  });
  return std::ldexp(std::sqrt(std::fmax(M2 / U, 0.0)), exponent);
}

}  // namespace detail

// Azimuthal spread: the weighted population standard deviation of the
// corrected values x = I / c of a bin, each weighted by u = c·w. Only usable
// entries count: not masked, 0 < c·w < ∞, w and c positive and finite, I and
// x finite. Intensity = Σ w·I / Σ u; with `variances` (per pixel) also
// error = sqrt(max(Σ w²·var, 0)) / Σ u. A row without usable entries gives
// intensity 0, error 0 and spread NaN.
pattern::Result1d apply_1d_spread(const Lut1d& table, const PixelData& px,
                                      const double* variances);

}  // namespace velquist::lut
