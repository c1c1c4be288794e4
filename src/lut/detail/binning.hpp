#pragma once
// Shared arithmetic of the table builders: axis constants, saturating
// float-to-index conversions, periodic azimuthal bins, input checks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "lut/builders.hpp"

namespace velquist::lut::detail {

// Ten machine epsilons added to the top of an axis, before the bottom is
// subtracted, so that the largest value still falls inside the last bin.
constexpr double kTenEps = 2.220446049250313e-15;
// Three machine epsilons: the supersampled axes are widened less.
constexpr double kThreeEps = 6.661338147750939e-16;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Bin numbers are 32-bit inside the builders; a table with more rows would
// need tens of gigabytes for its offsets alone.
constexpr std::size_t kMaxTableRows = std::numeric_limits<std::uint32_t>::max();
// Marks a pixel or sub-pixel that belongs to no bin.
constexpr std::uint32_t kNoBin = std::numeric_limits<std::uint32_t>::max();

// floor(q) as an unsigned index: 0 for negative q and NaN, saturating above.
inline std::uint64_t saturating_index(double q) {
  if (!(q >= 0.0)) return 0;
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(q));
}

// floor(q) as a signed 64-bit integer, saturating at both ends; NaN gives 0.
inline std::int64_t saturating_floor(double q) {
  if (std::isnan(q)) return 0;
  const double f = std::floor(q);
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Euclidean remainder of i by n (n > 0), in 0 … n − 1: azimuthal bins are periodic.
inline std::uint64_t periodic_bin(std::int64_t i, std::uint64_t n) {
  const auto m = static_cast<std::int64_t>(n);
  std::int64_t r = i % m;
  if (r < 0) r += m;
  return static_cast<std::uint64_t>(r);
}

// min(n − 1, s((x − lo) / step)): the bin of a position on an axis that keeps
// everything, values below lo in bin 0 and values above in bin n − 1.
inline std::uint64_t clamped_bin(double x, double lo, double step, std::uint64_t n) {
  const std::uint64_t b = saturating_index((x - lo) / step);
  return b < n - 1 ? b : n - 1;
}

// The bin of x on an axis restricted to a radial range: kNoBin unless
// 0 ≤ (x − lo) / step < n. Values outside the range are dropped, not piled
// into the edge bins, so that the edge bins hold only what lies inside them.
inline std::uint32_t range_bin(double x, double lo, double step, std::uint64_t n) {
  const double t = (x - lo) / step;
  if (!(t >= 0.0) || !(t < static_cast<double>(n))) return kNoBin;
  return static_cast<std::uint32_t>(std::floor(t));
}

// Checks common to every builder; throw InvalidValue / InternalError.
// `needs_chi`: the builder reads the χ array of the pixel centres.
void check_geometry(const PixelGeometry& geo, bool needs_chi);
void check_bins(std::size_t n_bins);
void check_bins_2d(std::size_t n_radial, std::size_t n_azimuthal);
void check_n_ss(std::size_t n_ss);
// Throws "azimuthal_step must be positive" unless step > 0.
void check_azimuthal_step(const AzimuthalAxis& axis);

// Smallest and largest of a non-empty array, NaN values ignored (both stay
// ±∞ when every value is NaN). Exact, so the same for any partition.
struct MinMax {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  void add(const MinMax& o) {
    add(o.min);
    add(o.max);
  }
};
MinMax min_max(const double* v, std::size_t n);

}  // namespace velquist::lut::detail
