#pragma once
// Shared arithmetic of the table builders: axis constants and saturating
// conversions (shared with the histogram), periodic azimuthal bins, the
// range rule and input checks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>

#include "lut/builders.hpp"
#include "histogram/axis.hpp"

namespace velquist::lut::detail {

using histogram::clamped_bin;
using histogram::saturating_floor;
using histogram::saturating_index;
constexpr double kTenEps = histogram::kTenEpsilon;
constexpr double kThreeEps = histogram::kThreeEpsilon;
constexpr double kEps = histogram::kEpsilon;
constexpr double kTwoPi = 2.0 * std::numbers::pi;  // exact: doubling only moves the exponent

// Bin numbers are 32-bit inside the builders; a table with more rows would
// need tens of gigabytes for its offsets alone.
constexpr std::size_t kMaxTableRows = std::numeric_limits<std::uint32_t>::max();
// Marks a pixel or sub-pixel that belongs to no bin.
constexpr std::uint32_t kNoBin = std::numeric_limits<std::uint32_t>::max();

// Euclidean remainder of i by n (n > 0), in 0 … n − 1: azimuthal bins are periodic.
inline std::uint64_t periodic_bin(std::int64_t i, std::uint64_t n) {
  const auto m = static_cast<std::int64_t>(n);
  std::int64_t r = i % m;
  if (r < 0) r += m;
  return static_cast<std::uint64_t>(r);
}

// The bin of x on an axis restricted to a radial range: kNoBin unless
// 0 ≤ (x − lo) / step < n. Values outside the range are dropped, not piled
// into the edge bins, so that the edge bins hold only what lies inside them.
inline std::uint32_t range_bin(double x, double lo, double step, std::uint64_t n) {
  const double t = (x - lo) / step;
  if (!(t >= 0.0) || !(t < static_cast<double>(n))) return kNoBin;
  return static_cast<std::uint32_t>(std::floor(t));
}

// The radial axis of a table: over a range, lo … hi widened by 10ε, as the
// 1-D builders lay it out.
struct RangeAxis {
  double lo = 0.0;
  double step = 0.0;
};
inline RangeAxis range_axis(const RadialRange& range, std::size_t n_bins) {
  return {range.lo, (range.hi + kTenEps - range.lo) / static_cast<double>(n_bins)};
}
// Over a range as above; without one, min … max of `values` widened by 10ε.
inline RangeAxis radial_axis(const std::optional<RadialRange>& range, std::span<const double> values,
                             std::size_t n_bins) {
  if (range) return range_axis(*range, n_bins);
  const histogram::Extent e = histogram::extent(values.data(), values.size());
  return {e.min, (e.max + kTenEps - e.min) / static_cast<double>(n_bins)};
}

// An explicit azimuthal axis (a user's (min, max) range) covers one stretch of
// the circle. Periodic bin numbers would fold every angle outside that
// stretch into it (a cake of one quadrant would average all four), so an
// angle belongs to the axis only through whichever of χ, χ − 2π, χ + 2π falls
// inside it. An axis wider than the whole circle keeps the periodic bins:
// every angle already lies on it.
inline bool covers_at_most_circle(double step, std::uint64_t n) {
  return static_cast<double>(n) * step <= kTwoPi * (1.0 + 1e-9);
}
constexpr double kCircleShifts[3] = {0.0, -kTwoPi, kTwoPi};

// Bin of χ on such an axis, or kNoBin when no turn of χ lies on it.
inline std::uint32_t ranged_azimuthal_bin(double chi, double a0, double da, std::uint64_t n) {
  for (const double shift : kCircleShifts) {
    const std::uint32_t b = range_bin(chi + shift, a0, da, n);
    if (b != kNoBin) return b;
  }
  return kNoBin;
}

// Bin of χ on an explicit axis: ranged when the axis covers at most the
// circle, periodic otherwise.
inline std::uint32_t explicit_azimuthal_bin(double chi, double a0, double da, std::uint64_t n) {
  if (covers_at_most_circle(da, n)) return ranged_azimuthal_bin(chi, a0, da, n);
  return static_cast<std::uint32_t>(periodic_bin(saturating_floor((chi - a0) / da), n));
}

// Checks common to every builder; throw InvalidValue / InternalError.
// `needs_chi`: the builder reads the χ array of the pixel centres.
void check_geometry(const PixelGeometry& geo, bool needs_chi);
void check_bins(std::size_t n_bins);
void check_bins_2d(std::size_t n_radial, std::size_t n_azimuthal);
void check_n_ss(std::size_t n_ss);
// Throws "azimuthal_step must be positive" unless step > 0.
void check_azimuthal_step(const AzimuthalAxis& axis);

}  // namespace velquist::lut::detail
