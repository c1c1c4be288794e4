#include "histogram/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/pool.hpp"
#include "histogram/axis.hpp"

namespace velquist::histogram {

namespace {

constexpr std::size_t kGrain = 1 << 14;

// Bin of every pixel, computed on the pool into a preallocated array.
// The index array is scratch memory kept per thread: an array this large
// would otherwise be mapped afresh on every call, and faulting its pages in
// costs as much as filling it. Its contents never outlive a call.
template <class Index>
Index* scratch(std::size_t n) {
  thread_local std::vector<Index> buffer;
  if (buffer.size() < n) {
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(n);
  }
  return buffer.data();
}

template <class Index>
const Index* bin_indices(const double* radial, std::size_t n_pixels, HistogramAxis axis, std::size_t n) {
  Index* idx = scratch<Index>(n_pixels);
  if (n <= (std::size_t{1} << 31)) {
    // The same clamped floor as clamped_bin, written without branches so
    // that it vectorises: q ≤ 0 and NaN give 0, q ≥ n − 1 gives n − 1, and in
    // between truncation is the floor. Runs in the hot loop: measure before
    // changing.
    const double top = static_cast<double>(n - 1);
    core::parallel_for_blocks(n_pixels, kGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) {
        double q = (radial[p] - axis.min) / axis.step;
        q = q > 0.0 ? q : 0.0;
        q = q < top ? q : top;
        idx[p] = static_cast<Index>(static_cast<std::int32_t>(q));
      }
    });
    return idx;
  }
  core::parallel_for_blocks(n_pixels, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      idx[p] = static_cast<Index>(clamped_bin(radial[p], axis.min, axis.step, n));
    }
  });
  return idx;
}

// Over a range, bin n collects the pixels outside it (the axis holds
// n + 1 bins, the last one dropped from the result), so that the
// accumulation stays the same loop as without one.
template <class Index>
const Index* range_indices(const double* radial, std::size_t n_pixels, HistogramAxis axis, std::size_t n) {
  Index* idx = scratch<Index>(n_pixels);
  const double bins = static_cast<double>(n);
  core::parallel_for_blocks(n_pixels, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      const double q = (radial[p] - axis.min) / axis.step;
      idx[p] = (q >= 0.0 && q < bins) ? static_cast<Index>(std::floor(q)) : static_cast<Index>(n);
    }
  });
  return idx;
}

struct Sums {
  std::vector<double> signal;
  std::vector<double> variance;  // empty without errors
  std::vector<double> count;
};

// Accumulation, sequentially in pixel order on the calling thread: every bin
// receives its pixels' values in pixel order, whatever the number of threads.
// Runs in the hot loop: measure before changing.
template <bool kErrors, bool kMasked, class Index>
Sums accumulate(const HistogramInputs& in, const Index* idx, std::size_t n) {
  Sums s;
  s.signal.assign(n, 0.0);
  s.count.assign(n, 0.0);
  if (kErrors) s.variance.assign(n, 0.0);
  double* signal = s.signal.data();
  double* count = s.count.data();
  double* variance = s.variance.data();
  for (std::size_t p = 0; p < in.n_pixels; ++p) {
    if (kMasked && in.mask[p] != 0) continue;
    const Index b = idx[p];
    const double I = in.values[p];
    const double c = in.correction[p];
    // c > 0 is false for zero, negative and NaN factors: the pixel still
    // counts, with value 0.
    signal[b] += c > 0.0 ? I / c : 0.0;
    count[b] += 1.0;
    if (kErrors) {
      const double var = I > 0.0 ? I : 0.0;  // Poisson; NaN gives 0
      variance[b] += c > 0.0 ? var / (c * c) : 0.0;
    }
  }
  return s;
}

template <bool kErrors, class Index>
Sums accumulate_any(const HistogramInputs& in, const Index* idx, std::size_t n) {
  return in.mask ? accumulate<kErrors, true>(in, idx, n) : accumulate<kErrors, false>(in, idx, n);
}

// Per bin, the unmasked pixels with a positive correction: those whose
// corrected value the bin's mean takes.
template <class Index>
std::vector<double> usable_counts(const HistogramInputs& in, const Index* idx, std::size_t n) {
  std::vector<double> count(n, 0.0);
  for (std::size_t p = 0; p < in.n_pixels; ++p) {
    if (in.mask && in.mask[p] != 0) continue;
    if (in.correction[p] > 0.0) count[idx[p]] += 1.0;
  }
  return count;
}

template <bool kErrors, class Index>
Sums sums_by(const HistogramInputs& in, HistogramAxis axis, std::size_t n, const HistogramOptions& options,
             std::optional<std::vector<double>>& count) {
  if (!options.range) {
    const Index* idx = bin_indices<Index>(in.radial, in.n_pixels, axis, n);
    if (options.count) count = usable_counts(in, idx, n);
    return accumulate_any<kErrors>(in, idx, n);
  }
  const Index* idx = range_indices<Index>(in.radial, in.n_pixels, axis, n);
  if (options.count) {
    count = usable_counts(in, idx, n + 1);
    count->pop_back();
  }
  Sums s = accumulate_any<kErrors>(in, idx, n + 1);
  s.signal.pop_back();
  s.count.pop_back();
  if (kErrors) s.variance.pop_back();
  return s;
}

template <bool kErrors>
Sums binned_sums(const HistogramInputs& in, HistogramAxis axis, std::size_t n, const HistogramOptions& options,
                 std::optional<std::vector<double>>& count) {
  if (n < (std::size_t{1} << 32)) return sums_by<kErrors, std::uint32_t>(in, axis, n, options, count);
  return sums_by<kErrors, std::uint64_t>(in, axis, n, options, count);
}

HistogramAxis axis_of(const HistogramInputs& in, std::size_t n, const HistogramOptions& options) {
  if (!options.range) return histogram_axis(in.radial, in.n_pixels, n);
  const auto [lo, hi] = *options.range;
  return {lo, ((hi + kTenEpsilon) - lo) / static_cast<double>(n)};
}

std::vector<double> centres(HistogramAxis axis, std::size_t n) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = (static_cast<double>(i) + 0.5) * axis.step + axis.min;
  return c;
}

}  // namespace

HistogramAxis histogram_axis(const double* radial, std::size_t n_pixels, std::size_t n) {
  const Extent e = extent(radial, n_pixels);
  // 10ε is added to max before min is subtracted; the clamp of the bin index
  // catches the top pixel where the addition does not register.
  return {e.min, ((e.max + kTenEpsilon) - e.min) / static_cast<double>(n)};
}

pattern::Result1d histogram_1d(const HistogramInputs& in, std::size_t n, const HistogramOptions& options) {
  const HistogramAxis axis = axis_of(in, n, options);
  pattern::Result1d r;
  Sums s = binned_sums<false>(in, axis, n, options, r.count);
  r.radial = centres(axis, n);
  r.intensity.resize(n);
  for (std::size_t b = 0; b < n; ++b) {
    // Without a mask an empty bin is 0/0 = NaN; with one it is 0.
    r.intensity[b] = (in.mask && s.count[b] == 0.0) ? 0.0 : s.signal[b] / s.count[b];
  }
  return r;
}

pattern::Result1d histogram_1d_with_errors(const HistogramInputs& in, std::size_t n,
                                           const HistogramOptions& options) {
  const HistogramAxis axis = axis_of(in, n, options);
  pattern::Result1d r;
  Sums s = binned_sums<true>(in, axis, n, options, r.count);
  r.radial = centres(axis, n);
  r.intensity.assign(n, 0.0);
  std::vector<double> errors(n, 0.0);
  for (std::size_t b = 0; b < n; ++b) {
    const double k = s.count[b];
    if (k == 0.0) continue;
    r.intensity[b] = s.signal[b] / k;
    errors[b] = std::sqrt(std::fmax(s.variance[b] / (k * k), 0.0));
  }
  r.errors = std::move(errors);
  return r;
}

}  // namespace velquist::histogram
