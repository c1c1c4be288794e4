#pragma once
// Helpers shared by the binning code: the widening constants of the radial
// axes, saturating float-to-index conversions and min/max over an array.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velquist::histogram {

constexpr double kEpsilon = 2.220446049250313e-16;     // double-precision machine epsilon
constexpr double kTenEpsilon = 2.220446049250313e-15;  // widening of most axes
constexpr double kThreeEpsilon = 6.661338147750939e-16;

// floor(q) as an unsigned index: negative or NaN gives 0, beyond the range
// the largest value (the saturating float-to-integer conversion).
inline std::uint64_t saturating_index(double q) {
  if (!(q > 0.0)) return 0;  // negative, −0.0, +0.0 and NaN
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);  // truncation is floor for q > 0
}

// floor(q) as a signed index with saturation; NaN gives 0.
inline std::int64_t saturating_floor(double q) {
  if (std::isnan(q)) return 0;
  const double f = std::floor(q);
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Bin of x on an axis of n bins starting at `lo` with width `step`; values
// beyond the last bin are clamped into it.
inline std::uint64_t clamped_bin(double x, double lo, double step, std::uint64_t n) {
  const std::uint64_t b = saturating_index((x - lo) / step);
  return b < n - 1 ? b : n - 1;
}

struct Extent {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
};

// Smallest and largest value of v[0..n); NaNs are passed over. Runs on the
// pool; min and max are exact whatever the partition.
Extent extent(const double* v, std::size_t n);

}  // namespace velquist::histogram
