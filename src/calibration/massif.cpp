#include "calibration/massif.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

#include "calibration/detail/rank.hpp"
#include "calibration/detail/smoothing.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"

namespace velquist::calibration {

double default_valley_size(std::size_t rows, std::size_t cols) {
  return std::max(5.0, static_cast<double>(std::max(rows, cols)) / 50.0);
}

double resolve_valley_size(std::optional<double> valley_size, std::size_t rows, std::size_t cols) {
  if (!valley_size) return default_valley_size(rows, cols);
  // σ = 0 gives NaN kernel weights and a negative σ a kernel that ignores
  // its own width; neither is a background estimate.
  // An infinite σ would ask for an infinitely wide kernel.
  if (!(*valley_size > 0.0) || std::isinf(*valley_size)) throw InvalidValue("valley_size must be positive");
  return *valley_size;
}

namespace {

// ceil(4σ) as an unsigned count, at most n − 1 on a line of n samples (NaN
// and negatives give 0). Taps further out would only fold back onto the line
// again and again, so a kernel wider than the line adds cost without adding
// information; this keeps the filter's cost bounded by the image size
// whatever σ is asked for.
std::size_t kernel_radius(double sigma, std::size_t n) {
  const double r = std::ceil(4.0 * sigma);
  const std::size_t limit = n > 0 ? n - 1 : 0;
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(r);
}

std::vector<double> gaussian_kernel(double sigma, std::size_t radius) {
  std::vector<double> w(2 * radius + 1);
  const double two_sigma_sq = 2.0 * sigma * sigma;
  double sum = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double off = static_cast<double>(i) - static_cast<double>(radius);
    // The centre tap is exp(0) = 1 even when 2σ² underflows to 0 (0 / 0).
    w[i] = off == 0.0 ? 1.0 : std::exp(-(off * off) / two_sigma_sq);
    sum += w[i];
  }
  for (double& x : w) x /= sum;
  return w;
}

// Source index of tap offset j on a line of n samples: mirrored about the
// edge samples without repeating them, then clamped into the line.
std::size_t mirror(std::int64_t j, std::int64_t n) {
  if (j < 0) j = -j;
  if (j >= n) j = 2 * n - j - 2;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, n - 1));
}

// For output sample k of a line of n samples, the source of tap i is
// index[k + i] (k + i − R mirrored).
std::vector<std::size_t> tap_sources(std::size_t n, std::size_t radius) {
  std::vector<std::size_t> index(n + 2 * radius);
  const auto r = static_cast<std::int64_t>(radius);
  for (std::size_t k = 0; k < index.size(); ++k) {
    index[k] = mirror(static_cast<std::int64_t>(k) - r, static_cast<std::int64_t>(n));
  }
  return index;
}

// The kernel and tap sources of one pass over lines of n samples.
struct LinePass {
  std::vector<double> w;
  std::vector<std::size_t> index;
};

LinePass line_pass(double sigma, std::size_t n) {
  const std::size_t radius = kernel_radius(sigma, n);
  return {gaussian_kernel(sigma, radius), tap_sources(n, radius)};
}

// The first pass's output, each row starting on a 64-byte boundary: a strip
// of columns that the second pass walks down then touches as few cache lines
// per row as it can.
class AlignedRows {
 public:
  AlignedRows(std::size_t rows, std::size_t cols)
      : stride_((cols + kLine - 1) / kLine * kLine), storage_(rows * stride_ + kLine) {
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage_.data()) % (kLine * sizeof(double));
    data_ = storage_.data() + (misalignment ? kLine - misalignment / sizeof(double) : 0);
  }
  double* row(std::size_t r) { return data_ + r * stride_; }

 private:
  static constexpr std::size_t kLine = 8;  // doubles per 64-byte cache line
  std::size_t stride_;
  std::vector<double> storage_;
  double* data_;
};

// Row pass of the NaN-aware filter: taps on NaN or infinite samples are left
// out and the remaining weights renormalised (one infinite pixel would
// otherwise turn a whole window of the background infinite). A window of
// finite samples sums exactly as the plain filter. A missing tap contributes
// w·0 = +0 to the sum and w·0 to the weight, which leaves both sums bit for
// bit as if the tap were skipped.
void smooth_rows_skipping_nan(const ImageView& image, const LinePass& pass,
                              const detail::SmoothingKernels& kernels, AlignedRows& out) {
  const std::size_t rows = image.rows, cols = image.cols, taps = pass.w.size();
  const std::vector<std::size_t>& index = pass.index;
  std::vector<double> value(index.size()), present(index.size());
  std::vector<std::size_t> missing_before(index.size() + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    core::throw_if_stopped();
    const double* line = image.data + r * cols;
    for (std::size_t k = 0; k < index.size(); ++k) {
      const double x = line[index[k]];
      const bool ok = std::isfinite(x);
      value[k] = ok ? x : 0.0;
      present[k] = ok ? 1.0 : 0.0;
      missing_before[k + 1] = missing_before[k] + (ok ? 0 : 1);
    }
    double* dst = out.row(r);
    // A line without a single sample (a module gap) gives the same 0 / 0 at
    // every output.
    const std::size_t n = missing_before.back() == index.size() ? 1 : cols;
    kernels.line_skipping(value.data(), present.data(), missing_before.data(), pass.w.data(), taps, dst, n);
    std::fill(dst + n, dst + cols, dst[0]);
  }
}

// A column pass: out[r·cols + c] = Σ_i w[i]·src[r + i][c]. In calls of
// about 2^28 taps (a fraction of a second), so that a stop request is seen,
// each of many output rows, which walk down the same column strips.
void smooth_columns(const std::vector<const double*>& src, const std::vector<double>& w,
                    const detail::SmoothingKernels& kernels, double* out, std::size_t rows, std::size_t cols) {
  constexpr std::size_t kTapsPerCall = std::size_t{1} << 28, kMinRowsPerCall = 16;
  const std::size_t rows_per_call = std::max(kTapsPerCall / (w.size() * cols), kMinRowsPerCall);
  for (std::size_t r = 0; r < rows; r += rows_per_call) {
    core::throw_if_stopped();
    kernels.rows(src.data() + r, w.data(), w.size(), out + r * cols, std::min(rows_per_call, rows - r), cols);
  }
}

// Column pass of the NaN-aware filter. `pass1` is overwritten (its missing
// samples become 0). Rows of pass1 are mostly complete or wholly missing (the
// row pass bridges narrow gaps and leaves only gap rows empty): the sums take
// no notice of missing samples, a window made of such rows shares one weight
// across the row, and only windows holding a row that misses some of its
// samples need a weight per column.
void smooth_columns_skipping_nan(AlignedRows& pass1, std::size_t rows, std::size_t cols,
                                 const LinePass& pass, const detail::SmoothingKernels& kernels,
                                 double* out) {
  const std::size_t taps = pass.w.size();
  const std::vector<double>& w = pass.w;
  const std::vector<std::size_t>& index = pass.index;
  // Per row of pass1: its samples (null when none is left) and which of them
  // are there (1.0 or 0.0; the row `ones` for a complete row).
  const std::vector<double> ones(cols, 1.0);
  std::vector<double> present;
  std::vector<std::size_t> partial_rows;
  std::vector<const double*> samples(rows), presence(rows, ones.data());
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = pass1.row(r);
    samples[r] = row;
    const auto missing = static_cast<std::size_t>(
        std::count_if(row, row + cols, [](double x) { return !std::isfinite(x); }));
    if (missing == 0) continue;
    if (missing == cols) {
      samples[r] = presence[r] = nullptr;
    } else {
      partial_rows.push_back(r);
      for (std::size_t c = 0; c < cols; ++c) present.push_back(std::isfinite(row[c]) ? 1.0 : 0.0);
    }
    for (std::size_t c = 0; c < cols; ++c) row[c] = std::isfinite(row[c]) ? row[c] : 0.0;
  }
  for (std::size_t j = 0; j < partial_rows.size(); ++j) presence[partial_rows[j]] = &present[j * cols];

  // Tap sources along the padded column, and how many of them are empty or
  // partial rows before padded position k.
  std::vector<const double*> src(index.size()), src_presence(index.size());
  std::vector<std::size_t> empty_before(index.size() + 1, 0), partial_before(index.size() + 1, 0);
  for (std::size_t k = 0; k < index.size(); ++k) {
    src[k] = samples[index[k]];
    src_presence[k] = presence[index[k]];
    empty_before[k + 1] = empty_before[k] + (src[k] ? 0 : 1);
    partial_before[k + 1] = partial_before[k] + (src[k] && src_presence[k] != ones.data() ? 1 : 0);
  }
  smooth_columns(src, w, kernels, out, rows, cols);

  std::vector<double> weight(cols);
  std::vector<std::uint8_t> skipped(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    double* dst = out + r * cols;
    const bool any_empty = empty_before[r + taps] != empty_before[r];
    if (partial_before[r + taps] == partial_before[r]) {
      if (!any_empty) continue;
      double row_weight = 0.0;
      for (std::size_t i = 0; i < taps; ++i) {
        if (src[r + i]) row_weight += w[i];  // w·1 is w exactly
      }
      for (std::size_t c = 0; c < cols; ++c) dst[c] = dst[c] / row_weight;
      continue;
    }
    core::throw_if_stopped();
    kernels.rows(src_presence.data() + r, w.data(), taps, weight.data(), 1, cols);
    std::fill(skipped.begin(), skipped.end(), any_empty ? 1 : 0);
    for (std::size_t i = 0; i < taps; ++i) {
      const double* p = src_presence[r + i];
      if (!p || p == ones.data()) continue;
      for (std::size_t c = 0; c < cols; ++c) skipped[c] |= p[c] == 0.0 ? 1 : 0;
    }
    for (std::size_t c = 0; c < cols; ++c) dst[c] = skipped[c] ? dst[c] / weight[c] : dst[c];
  }
}

}  // namespace

std::vector<double> background_filter(const ImageView& image, double sigma) {
  return background_filter_using(image, sigma, detail::best_isa());
}

std::vector<double> background_filter_using(const ImageView& image, double sigma, detail::Isa isa) {
  const std::size_t rows = image.rows, cols = image.cols;
  if (rows == 0 || cols == 0) return {};
  const detail::SmoothingKernels& kernels = detail::smoothing_kernels(isa);
  const LinePass along_row = line_pass(sigma, cols), along_col = line_pass(sigma, rows);
  const std::size_t n = rows * cols;
  AlignedRows pass1(rows, cols);
  std::vector<double> out(n);
  if (std::any_of(image.data, image.data + n, [](double x) { return !std::isfinite(x); })) {
    smooth_rows_skipping_nan(image, along_row, kernels, pass1);
    smooth_columns_skipping_nan(pass1, rows, cols, along_col, kernels, out.data());
    return out;
  }

  // Runs in the hot loop: measure before changing. Each output is the sum of
  // its taps in tap order, starting from 0.0.
  {
    const std::vector<std::size_t>& index = along_row.index;
    std::vector<double> padded(index.size());
    for (std::size_t r = 0; r < rows; ++r) {
      core::throw_if_stopped();  // a wide kernel makes every row long
      const double* src = image.data + r * cols;
      for (std::size_t k = 0; k < padded.size(); ++k) padded[k] = src[index[k]];
      kernels.line(padded.data(), along_row.w.data(), along_row.w.size(), pass1.row(r), cols);
    }
  }
  std::vector<const double*> src(along_col.index.size());
  for (std::size_t k = 0; k < src.size(); ++k) src[k] = pass1.row(along_col.index[k]);
  smooth_columns(src, along_col.w, kernels, out.data(), rows, cols);
  return out;
}

namespace {

// Parabola vertex through three samples, within half a pixel; 0 on a flat
// or undefined curvature.
double vertex_offset(double before, double centre, double after) {
  const double curvature = before + after - 2.0 * centre;
  double off = std::fabs(curvature) > 1e-30 ? 0.5 * (before - after) / curvature : 0.0;
  if (std::isnan(off)) off = 0.0;  // infinite samples
  return std::clamp(off, -0.5, 0.5);
}

}  // namespace

Point climb_to_peak(const ImageView& image, std::size_t r0, std::size_t c0, std::size_t max_steps) {
  std::size_t r = std::min(r0, image.rows - 1);
  std::size_t c = std::min(c0, image.cols - 1);
  for (std::size_t step = 0; step < max_steps; ++step) {
    double best = image.at(r, c);
    std::size_t nr = r, nc = c;
    const auto consider = [&](std::size_t rr, std::size_t cc) {
      const double v = image.at(rr, cc);
      if (v > best) best = v, nr = rr, nc = cc;
    };
    if (r > 0) consider(r - 1, c);
    if (r + 1 < image.rows) consider(r + 1, c);
    if (c > 0) consider(r, c - 1);
    if (c + 1 < image.cols) consider(r, c + 1);
    if (nr == r && nc == c) break;
    r = nr, c = nc;
  }
  const auto rd = static_cast<double>(r), cd = static_cast<double>(c);
  if (r == 0 || c == 0 || r + 1 >= image.rows || c + 1 >= image.cols) return {rd, cd};
  const double v = image.at(r, c);
  return {rd + vertex_offset(image.at(r - 1, c), v, image.at(r + 1, c)),
          cd + vertex_offset(image.at(r, c - 1), v, image.at(r, c + 1))};
}

namespace {

// Clipping rounds of the threshold statistics and their clip width in
// standard deviations. A few rounds settle on the background: the first
// drops the rings' bright tail and any hot pixel, later ones move little.
constexpr int kClipRounds = 5;
constexpr double kClipSigmas = 3.0;

// Runs in the hot loop: measure before changing. A value outside [lo, hi]
// (or not finite) adds +0 to the sums, which leaves a sum started from +0 bit
// for bit unchanged (it can never be −0): the same as leaving it out, without
// a branch that mispredicts on every clipped pixel. The sums themselves are
// one chain of additions in pixel order, whose latency bounds each pass.
double kept_or_zero(bool keep, double v) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - (keep ? 1 : 0)));
}

// Σ term(v) over the finite values of x within [lo, hi], in order, and their
// count. The terms are worked out a chunk at a time in a loop free of the
// sum's dependency (which the compiler vectorises), then added one by one.
template <class Term>
double clipped_sum(const std::vector<double>& x, double lo, double hi, std::size_t& count, Term term) {
  constexpr std::size_t kChunk = 256;
  double terms[kChunk];
  double sum = 0.0;
  count = 0;
  for (std::size_t start = 0; start < x.size(); start += kChunk) {
    const std::size_t len = std::min(kChunk, x.size() - start);
    const double* v = x.data() + start;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const bool in = std::isfinite(v[i]) && v[i] >= lo && v[i] <= hi;
      terms[i] = kept_or_zero(in, term(v[i]));
      kept += in ? 1 : 0;
    }
    count += kept;
    for (std::size_t i = 0; i < len; ++i) sum += terms[i];
  }
  return sum;
}

double clipped_mean(const std::vector<double>& x, double lo, double hi, std::size_t& count) {
  const double sum = clipped_sum(x, lo, hi, count, [](double v) { return v; });
  return count ? sum / static_cast<double>(count) : 0.0;
}

double clipped_std(const std::vector<double>& x, double lo, double hi, double mean, std::size_t count) {
  std::size_t n = 0;
  const double sq = clipped_sum(x, lo, hi, n, [mean](double v) { return (v - mean) * (v - mean); });
  return count ? std::sqrt(sq / static_cast<double>(count)) : 0.0;
}

// No neighbour of the 3×3 block is brighter (ties count as maxima).
bool is_local_max(const ImageView& image, std::size_t r, std::size_t c) {
  const double v = image.at(r, c);
  for (std::size_t rr = r - 1; rr <= r + 1; ++rr) {
    for (std::size_t cc = c - 1; cc <= c + 1; ++cc) {
      if ((rr != r || cc != c) && image.at(rr, cc) > v) return false;
    }
  }
  return true;
}

}  // namespace

ResidualStats robust_residual_stats(const std::vector<double>& residual) {
  // Non-finite pixels (NaN, ±inf from saturated or flagged pixels) carry no
  // information about the background, and one of them would make every
  // moment infinite.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Start the clipping from the median and the median absolute deviation:
  // a huge hot pixel also digs a crater of large negative residuals round
  // itself (the background filter spreads it), which would take the plain
  // moments many rounds to shed.
  const auto finite = std::make_unique_for_overwrite<double[]>(residual.size());
  std::size_t count = 0;
  for (const double v : residual) {
    finite[count] = v;
    count += std::isfinite(v) ? 1 : 0;
  }
  double mean = 0.0, sd = 0.0;
  bool robust = false;
  if (count > 0) {
    const std::size_t mid = count / 2;
    double median = detail::value_of_rank(count, mid, [&](std::size_t i) { return finite[i]; });
    if (median == 0.0) {
      // With both +0 and −0 among the values, which of them is "the" median
      // is a matter of arrangement: take the one std::nth_element leaves in
      // the middle of the values in pixel order, so that the sign of a zero
      // centre does not depend on how the median was found.
      std::nth_element(finite.get(), finite.get() + mid, finite.get() + count);
      median = finite[mid];
    }
    // 1.4826 · MAD estimates σ for a normal background.
    const double mad = detail::value_of_rank(count, mid, [&](std::size_t i) { return std::fabs(finite[i] - median); });
    const double robust_sd = 1.4826 * mad;
    if (robust_sd > 0.0) mean = median, sd = robust_sd, robust = true;
  }
  if (!robust) {  // the plain moments of the finite values
    std::size_t n = 0;
    mean = clipped_mean(residual, -kInf, kInf, n);
    sd = clipped_std(residual, -kInf, kInf, mean, n);
  }
  for (int round = 0; round < kClipRounds && sd > 0.0; ++round) {
    const double lo = mean - kClipSigmas * sd, hi = mean + kClipSigmas * sd;
    std::size_t n = 0;
    const double m = clipped_mean(residual, lo, hi, n);
    const double s = clipped_std(residual, lo, hi, m, n);
    // A round that would leave too few pixels, or narrow the spread to
    // nothing (a noiseless image: rounding dust on a flat background), stops.
    if (n < 2 || !(s > 0.0)) break;
    const bool settled = n == count;
    mean = m, sd = s, count = n;
    if (settled) break;
  }
  return {mean, sd};
}

std::vector<Point> spread_under_cap(std::vector<Point> peaks, std::size_t cap) {
  const std::size_t n = peaks.size();
  if (n <= cap) return peaks;
  // Evenly spaced picks along the scan order: each part of the image keeps
  // its share of the peaks, instead of the top rows keeping them all.
  std::vector<Point> out;
  out.reserve(cap);
  for (std::size_t i = 0; i < cap; ++i) {
    const auto k = static_cast<std::size_t>((static_cast<unsigned __int128>(i) * n) / cap);
    out.push_back(peaks[k]);
  }
  return out;
}

std::vector<Point> find_peaks_image(const ImageView& image, std::optional<double> valley_size,
                                    double threshold_factor, std::size_t max_peaks) {
  const double sigma = resolve_valley_size(valley_size, image.rows, image.cols);
  const std::size_t rows = image.rows, cols = image.cols;
  if (rows < 3 || cols < 3) return {};
  std::vector<double> residual = background_filter(image, sigma);
  const std::size_t n = rows * cols;
  for (std::size_t k = 0; k < n; ++k) residual[k] = image.data[k] - residual[k];

  const ResidualStats stats = robust_residual_stats(residual);
  // A peak stands above its own background whatever the statistics say: on
  // a noiseless frame the clipped centre can fall below zero, and flat
  // stretches (every pixel ties its neighbours) would all pass.
  const double threshold = std::max(threshold_factor * stats.spread + stats.centre, 0.0);

  std::vector<Point> peaks;
  for (std::size_t r = 1; r + 1 < rows; ++r) {
    for (std::size_t c = 1; c + 1 < cols; ++c) {
      if (!(residual[r * cols + c] > threshold)) continue;
      if (!is_local_max(image, r, c)) continue;
      peaks.push_back(climb_to_peak(image, r, c, 4));
    }
  }
  return spread_under_cap(std::move(peaks), std::max<std::size_t>(max_peaks, 1));
}

std::vector<Point> find_peaks_poisson(const ImageView& image, std::optional<double> valley_size,
                                      double n_sigma, std::size_t max_peaks) {
  const double sigma = resolve_valley_size(valley_size, image.rows, image.cols);
  const std::size_t rows = image.rows, cols = image.cols;
  if (rows < 3 || cols < 3) return {};
  const std::vector<double> background = background_filter(image, sigma);
  const std::size_t n = rows * cols;
  std::vector<double> residual(n);
  for (std::size_t k = 0; k < n; ++k) residual[k] = image.data[k] - background[k];
  const ResidualStats stats = robust_residual_stats(residual);

  // The gain from the pixels themselves: for Poisson counts the residual
  // over sqrt(background) is a unit normal, whose median absolute value is
  // 1 / 1.4826. A median leaves out the rings and hot pixels, which are few.
  std::vector<double> scaled;
  scaled.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isfinite(residual[k]) && std::isfinite(background[k]) && background[k] > 0.0) {
      scaled.push_back(std::fabs(residual[k]) / std::sqrt(background[k]));
    }
  }
  double gain = 0.0;
  if (!scaled.empty()) {
    const std::size_t mid = scaled.size() / 2;
    std::nth_element(scaled.begin(), scaled.begin() + static_cast<std::ptrdiff_t>(mid), scaled.end());
    const double root_gain = 1.4826 * scaled[mid];
    gain = root_gain * root_gain;
  }
  // The smoothed image holds the rings' own light as well as the
  // background: near crowded rings it stands well above the background, and
  // a threshold from it would drop their fainter peaks. The background's
  // level is taken at most at the frame's median.
  double level_cap = std::numeric_limits<double>::infinity();
  {
    std::vector<double> levels;
    levels.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isfinite(background[k])) levels.push_back(background[k]);
    }
    if (!levels.empty()) {
      const std::size_t mid = levels.size() / 2;
      std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(mid), levels.end());
      level_cap = levels[mid];
    }
  }
  // Never below a quarter of the image-wide spread: a background estimate
  // near zero would otherwise make every count a peak.
  const double floor_sd = 0.25 * stats.spread;

  std::vector<Point> peaks;
  for (std::size_t r = 1; r + 1 < rows; ++r) {
    for (std::size_t c = 1; c + 1 < cols; ++c) {
      const std::size_t k = r * cols + c;
      const double bg = std::min(background[k], level_cap);
      const double sd = gain > 0.0 && std::isfinite(bg) && bg > 0.0 ? std::max(std::sqrt(gain * bg), floor_sd)
                                                                    : stats.spread;
      // A peak stands above its own background whatever the statistics say.
      if (!(residual[k] > std::max(n_sigma * sd, 0.0))) continue;
      if (!is_local_max(image, r, c)) continue;
      peaks.push_back(climb_to_peak(image, r, c, 4));
    }
  }
  return spread_under_cap(std::move(peaks), std::max<std::size_t>(max_peaks, 1));
}

namespace {

// Pixels of the 4-connected foreground region holding the seed (1 = member),
// grown with an explicit stack so that large regions cannot exhaust the
// call stack.
std::vector<std::uint8_t> seed_region(const std::vector<std::uint8_t>& foreground, std::size_t rows,
                                      std::size_t cols, std::size_t seed) {
  std::vector<std::uint8_t> member(rows * cols, 0);
  std::vector<std::size_t> stack{seed};
  member[seed] = 1;
  while (!stack.empty()) {
    const std::size_t k = stack.back();
    stack.pop_back();
    const std::size_t r = k / cols, c = k % cols;
    const auto visit = [&](std::size_t nk) {
      if (foreground[nk] && !member[nk]) member[nk] = 1, stack.push_back(nk);
    };
    if (r > 0) visit(k - cols);
    if (r + 1 < rows) visit(k + cols);
    if (c > 0) visit(k - 1);
    if (c + 1 < cols) visit(k + 1);
  }
  return member;
}

// Accepted peaks bucketed by cells at least as wide as the merge distance,
// so that "is any earlier peak closer than d" looks at 3 × 3 cells only.
class NearbyPeaks {
 public:
  explicit NearbyPeaks(double dedup_dist)
      : limit_sq_(dedup_dist * dedup_dist), cell_(std::max(std::fabs(dedup_dist), 1.0)) {}

  bool has_within(const Point& p) const {
    if (!(limit_sq_ > 0.0)) return false;  // NaN or zero distance merges nothing
    const auto [i, j] = cell_of(p);
    for (std::int64_t di = -1; di <= 1; ++di) {
      for (std::int64_t dj = -1; dj <= 1; ++dj) {
        const auto it = cells_.find(key(i + di, j + dj));
        if (it == cells_.end()) continue;
        for (const Point& q : it->second) {
          const double a = p.d1 - q.d1, b = p.d2 - q.d2;
          if (a * a + b * b < limit_sq_) return true;
        }
      }
    }
    return false;
  }

  void add(const Point& p) {
    const auto [i, j] = cell_of(p);
    cells_[key(i, j)].push_back(p);
  }

 private:
  std::pair<std::int64_t, std::int64_t> cell_of(const Point& p) const {
    // An infinite distance puts everything into cell (0, 0).
    return {static_cast<std::int64_t>(std::floor(p.d1 / cell_)),
            static_cast<std::int64_t>(std::floor(p.d2 / cell_))};
  }
  static std::uint64_t key(std::int64_t i, std::int64_t j) {
    return (static_cast<std::uint64_t>(i) << 32) ^ static_cast<std::uint64_t>(j);
  }

  double limit_sq_;
  double cell_;
  std::unordered_map<std::uint64_t, std::vector<Point>> cells_;
};

}  // namespace

std::vector<Point> find_peaks_massif(const ImageView& image, std::size_t seed_row,
                                     std::size_t seed_col, std::optional<double> valley_size,
                                     std::size_t max_peaks, double dedup_dist) {
  const double sigma = resolve_valley_size(valley_size, image.rows, image.cols);
  const std::size_t rows = image.rows, cols = image.cols;
  if (seed_row >= rows || seed_col >= cols) return {};
  const std::size_t n = rows * cols;
  std::vector<std::uint8_t> foreground(n);
  {
    const std::vector<double> background = background_filter(image, sigma);
    for (std::size_t k = 0; k < n; ++k) foreground[k] = image.data[k] > background[k];
  }
  const std::size_t seed = seed_row * cols + seed_col;
  if (!foreground[seed]) return {};
  const std::vector<std::uint8_t> member = seed_region(foreground, rows, cols, seed);

  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (member[k]) sum += image.data[k], ++count;
  }
  const double mean = sum / static_cast<double>(count);

  const std::size_t budget = 2 * (rows + cols);
  std::vector<Point> peaks{climb_to_peak(image, seed_row, seed_col, budget)};
  NearbyPeaks nearby(dedup_dist);
  nearby.add(peaks.front());
  for (std::size_t k = 0; k < n; ++k) {
    if (!member[k] || !(image.data[k] > mean)) continue;
    const Point p = climb_to_peak(image, k / cols, k % cols, budget);
    const double r = std::round(p.d1), c = std::round(p.d2);
    if (r < 0.0 || c < 0.0 || r >= static_cast<double>(rows) || c >= static_cast<double>(cols)) continue;
    if (!member[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)]) continue;
    if (nearby.has_within(p)) continue;
    peaks.push_back(p);
    nearby.add(p);
    if (peaks.size() >= max_peaks) break;
  }
  return peaks;
}

}  // namespace velquist::calibration
