/*
 * Applies a 1-D lookup table to one image, giving per bin the corrected intensity, the weighted
 * azimuthal standard deviation and, when per-pixel variances are passed, an error. Rows are spread
 * over the pool in blocks sized by row_grain. Each row reads only the shared inputs and writes
 * only its own slots of the result, so blocks need no locking. The spread uses a shifted two-pass
 * sum, and falls back to spread_by_scaling for rows whose squares overflow.
 */
#include "lut/integrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/pool.hpp"

namespace velquist::lut {

namespace {

// Rows per parallel block: about this many entries per block, so that tables
// with many short rows (2-D) and few long rows (1-D) both split well.
constexpr std::size_t kEntriesPerBlock = 8192;

// Example: 1000 rows holding 2 000 000 entries give 1000·8192/2 000 000 = 4 rows per block.
// Entries are clamped to 1 so an empty table does not divide by zero, and the result never drops
// below 1.
std::size_t row_grain(const Csr& t) {
  const std::size_t rows = t.n_rows();
  const std::size_t entries = std::max<std::size_t>(t.n_entries(), 1);
  return std::max<std::size_t>(1, rows * kEntriesPerBlock / entries);
}

// f(row) for every row, rows in parallel.
template <class F>
void for_each_row(const Csr& t, F&& f) {
  core::parallel_for_blocks(t.n_rows(), row_grain(t), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) f(r);
  });
}

}  // namespace

// A row keeps 1 unless weighting is asked for, row_norm has exactly one value per row and that
// row's value is positive.
std::vector<double> row_scales(const Csr& t, bool weighted) {
  const std::size_t n = t.n_rows();
  std::vector<double> scale(n, 1.0);
  // Weighted rows with a positive sum were divided by it (row_norm).
  if (weighted && t.row_norm.size() == n) {
    for (std::size_t row = 0; row < n; ++row) {
      if (t.row_norm[row] > 0.0) scale[row] = t.row_norm[row];
    }
  }
  return scale;
}

namespace {

template <class T>
pattern::Result1d apply_1d_spread_typed(const Lut1d& t, const PixelData& px, const double* variances) {
  const std::size_t n = t.n_rows();
  pattern::Result1d r;
  r.radial = t.bin_centres();
  r.intensity.resize(n);
  r.azimuthal_std.emplace(n);
  if (variances) r.errors.emplace(n);
  const bool weights = t.has_weights();
  const PixelIndex* idx = t.col_idx.data();
  const T* I = px.values.as<T>();
  const double* c = px.correction;

  // Each call writes only index `row` of the result vectors, which are sized before the loop, so
  // parallel blocks never touch the same slot.
  for_each_row(t, [&](std::size_t row) {
    const std::size_t begin = t.row_ptr[row];
    const std::size_t end = t.row_ptr[row + 1];
    auto weight = [&](std::size_t k) { return weights ? t.weights[k] : 1.0; };
    auto usable = [&](std::size_t k, double& x) {
      const PixelIndex p = idx[k];
      if (px.mask && px.mask[p] != 0) return false;
      return detail::spread_value(weight(k), c[p], pixel_value(I, p), x);
    };

    double K0 = 0.0;
    bool any = false;
    double signal = 0.0, U = 0.0, var = 0.0, D = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      double x;
      if (!usable(k, x)) continue;
      if (!any) {
        K0 = x;  // shift that keeps the sums small and stable
        any = true;
      }
      const PixelIndex p = idx[k];
      const double w = weight(k);
      const double u = c[p] * w;
      signal += w * pixel_value(I, p);
      U += u;
      if (variances) var += (w * w) * variances[p];
      D += u * (x - K0);
    }
    if (!any) {
      r.intensity[row] = 0.0;
      (*r.azimuthal_std)[row] = std::numeric_limits<double>::quiet_NaN();
      if (variances) (*r.errors)[row] = 0.0;
      return;
    }
    // U is positive here, because every usable entry adds a u above 0. m is the u-weighted mean of
    // the shifted values x − K0.
    const double m = D / U;
    double M2 = 0.0;
    // The second pass re-tests usability instead of storing x, so it sees exactly the entries the
    // first pass summed and gathers their squared deviations from m.
    for (std::size_t k = begin; k < end; ++k) {
      double x;
      if (!usable(k, x)) continue;
      const double u = c[idx[k]] * weight(k);
      const double d = (x - K0) - m;
      M2 += u * (d * d);
    }
    r.intensity[row] = signal / U;
    // M2 turns infinite or NaN when corrected values beyond about 1e150 square past the largest
    // double. Only those rows rerun the passes on scaled values.
    if (std::isfinite(M2)) {
      (*r.azimuthal_std)[row] = std::sqrt(std::fmax(M2 / U, 0.0));
    } else {
      (*r.azimuthal_std)[row] = detail::spread_by_scaling(
          [&](auto&& f) {
            for (std::size_t k = begin; k < end; ++k) {
              double x;
              if (usable(k, x)) f(x, c[idx[k]] * weight(k));
            }
          },
          U);
    }
    if (variances) (*r.errors)[row] = std::sqrt(std::fmax(var, 0.0)) / U;
  });
  return r;
}

}  // namespace

pattern::Result1d apply_1d_spread(const Lut1d& t, const PixelData& px, const double* variances) {
  // Instantiates the kernel for the frame's stored value type, so pixel_value reads each raw value
  // in its own type.
  return with_value_type(px.values.type, [&]<class T>() { return apply_1d_spread_typed<T>(t, px, variances); });
}

}  // namespace velquist::lut
