#pragma once
// Histogram integration: every pixel gives its whole corrected value to the
// one radial bin that holds its centre. No table, no state between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "pattern/results.hpp"

namespace velquist::histogram {

// Per-pixel inputs, all row-major and n_pixels long. `mask` may be null (no
// pixel masked); otherwise a non-zero byte excludes its pixel.
struct HistogramInputs {
  const double* radial = nullptr;      // radial coordinate of each pixel centre
  const double* values = nullptr;      // raw intensities I
  const double* correction = nullptr;  // c = polarization × solid angle
  const std::uint8_t* mask = nullptr;
  std::size_t n_pixels = 0;
};

// The axis of the histogram: min of the radial array, bin width
// ((max + 10ε) − min) / n. Masked pixels take part in the range.
struct HistogramAxis {
  double min = 0.0;
  double step = 0.0;
};
HistogramAxis histogram_axis(const double* radial, std::size_t n_pixels, std::size_t n);

// What a caller may ask beyond the plain histogram. The module's own calls
// ask for neither: its histogram always spans the detector.
struct HistogramOptions {
  // (lo, hi) of the axis, in the radial array's unit: bins of width
  // ((hi + 10ε) − lo) / n from lo, and pixels whose centre falls outside
  // them left out (not piled into the edge bins). Nullopt: the full extent.
  std::optional<std::pair<double, double>> range;
  // Fill Result1d::count: per bin, the unmasked pixels with c > 0.
  bool count = false;
};

// Means of I / c per bin (pixels with c ≤ 0 or NaN count with value 0).
// Empty bins: NaN without a mask (0/0), 0 with one. Requires n ≥ 1 and
// n_pixels ≥ 1.
pattern::Result1d histogram_1d(const HistogramInputs& in, std::size_t n, const HistogramOptions& options = {});

// Same with Poisson errors; empty bins give intensity 0 and error 0.
pattern::Result1d histogram_1d_with_errors(const HistogramInputs& in, std::size_t n,
                                           const HistogramOptions& options = {});

}  // namespace velquist::histogram
