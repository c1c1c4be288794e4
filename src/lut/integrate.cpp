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

using detail::poisson_variance;

struct RowSums {
  double S = 0.0, N = 0.0, V = 0.0, K = 0.0;
};

// Sums of one row; N and K only with kNorms. Without weights every entry
// weighs 1, and 1·x = x exactly, so the multiplications are skipped without
// changing a bit. Masked entries add +0.0 (see unless_masked).
// Runs in the hot loop: measure before changing.
template <bool kWeights, bool kMasked, bool kSignal, bool kVariance, bool kNorms>
inline RowSums row_sums(const Csr& t, const PixelData& px, std::size_t row) {
  const PixelIndex* idx = t.col_idx.data();
  const double* w = t.weights.data();
  const double* I = px.values;
  const double* c = px.correction;
  RowSums s;
  const std::size_t end = t.row_ptr[row + 1];
  for (std::size_t k = t.row_ptr[row]; k < end; ++k) {
    const PixelIndex p = idx[k];
    const std::uint8_t m = kMasked ? px.mask[p] : 0;
    auto add = [m](double& sum, double term) { sum += kMasked ? detail::unless_masked(term, m) : term; };
    const double wk = kWeights ? w[k] : 1.0;
    if (kSignal) add(s.S, kWeights ? wk * I[p] : I[p]);
    if (kVariance) add(s.V, kWeights ? (wk * wk) * poisson_variance(I[p]) : poisson_variance(I[p]));
    if (kNorms) {
      add(s.N, kWeights ? wk * c[p] : c[p]);
      add(s.K, wk);
    }
  }
  return s;
}

// Calls body.template operator()<kWeights, kMasked>() with the table's and
// the mask's actual case, so each combination gets its own loop.
template <class Body>
void dispatch(const Csr& t, const PixelData& px, Body&& body) {
  const bool weights = t.has_weights();
  const bool masked = px.mask != nullptr;
  if (weights && masked) body.template operator()<true, true>();
  else if (weights) body.template operator()<true, false>();
  else if (masked) body.template operator()<false, true>();
  else body.template operator()<false, false>();
}

// S (and V) of a row, with N and K from `norms` or summed alongside.
template <bool kW, bool kM, bool kVariance>
inline RowSums full_row_sums(const Csr& t, const PixelData& px, const RowNorms* norms, std::size_t r) {
  if (norms) {
    RowSums s = row_sums<kW, kM, true, kVariance, false>(t, px, r);
    s.N = norms->N[r];
    s.K = norms->K[r];
    return s;
  }
  return row_sums<kW, kM, true, kVariance, true>(t, px, r);
}

}  // namespace

RowNorms row_norms(const Csr& t, const PixelData& px) {
  RowNorms n;
  n.N.resize(t.n_rows());
  n.K.resize(t.n_rows());
  dispatch(t, px, [&]<bool kW, bool kM>() {
    for_each_row(t, [&](std::size_t r) {
      const RowSums s = row_sums<kW, kM, false, false, true>(t, px, r);
      n.N[r] = s.N;
      n.K[r] = s.K;
    });
  });
  return n;
}

void apply_means(const Csr& t, const PixelData& px, const RowNorms* norms, double* intensity,
                 double* errors) {
  dispatch(t, px, [&]<bool kW, bool kM>() {
    if (errors) {
      for_each_row(t, [&](std::size_t r) {
        const RowSums s = full_row_sums<kW, kM, true>(t, px, norms, r);
        if (s.N != 0.0) {  // a NaN normalisation counts as non-zero
          intensity[r] = s.S / s.N;
          errors[r] = std::sqrt(std::fmax(s.V / (s.N * s.N), 0.0));
        } else {
          intensity[r] = 0.0;
          errors[r] = 0.0;
        }
      });
    } else {
      for_each_row(t, [&](std::size_t r) {
        const RowSums s = full_row_sums<kW, kM, false>(t, px, norms, r);
        intensity[r] = s.N != 0.0 ? s.S / s.N : 0.0;
      });
    }
  });
}

pattern::Result1d apply_1d(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  pattern::Result1d r;
  r.radial = t.bin_centres();
  r.intensity.resize(t.n_rows());
  apply_means(t, px, norms, r.intensity.data(), nullptr);
  return r;
}

pattern::Result1d apply_1d_with_errors(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  pattern::Result1d r;
  r.radial = t.bin_centres();
  r.intensity.resize(t.n_rows());
  r.errors.emplace(t.n_rows());
  apply_means(t, px, norms, r.intensity.data(), r.errors->data());
  return r;
}

pattern::Result2d apply_2d(const Lut2d& t, const PixelData& px, const RowNorms* norms) {
  pattern::Result2d r;
  r.intensity.resize(t.n_rows());
  apply_means(t, px, norms, r.intensity.data(), nullptr);
  return r;
}

pattern::Result2d apply_2d_with_errors(const Lut2d& t, const PixelData& px, const RowNorms* norms) {
  pattern::Result2d r;
  r.intensity.resize(t.n_rows());
  r.errors.emplace(t.n_rows());
  apply_means(t, px, norms, r.intensity.data(), r.errors->data());
  return r;
}

namespace {

template <bool kVariance>
pattern::RawResult1d apply_raw(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  const std::size_t n = t.n_rows();
  pattern::RawResult1d r;
  r.radial = t.bin_centres();
  r.signal.resize(n);
  r.normalization.resize(n);
  r.count.resize(n);
  if (kVariance) r.variance.emplace(n);
  r.row_scale = row_scales(t, t.has_weights());
  dispatch(t, px, [&]<bool kW, bool kM>() {
    for_each_row(t, [&](std::size_t row) {
      const RowSums s = full_row_sums<kW, kM, kVariance>(t, px, norms, row);
      r.signal[row] = s.S;
      r.normalization[row] = s.N;
      r.count[row] = s.K;
      if (kVariance) (*r.variance)[row] = s.V;
    });
  });
  return r;
}

}  // namespace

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

pattern::RawResult1d apply_1d_raw(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  return apply_raw<false>(t, px, norms);
}

pattern::RawResult1d apply_1d_raw_with_variance(const Lut1d& t, const PixelData& px,
                                                    const RowNorms* norms) {
  return apply_raw<true>(t, px, norms);
}

pattern::Result1d apply_1d_spread(const Lut1d& t, const PixelData& px, const double* variances) {
  const std::size_t n = t.n_rows();
  pattern::Result1d r;
  r.radial = t.bin_centres();
  r.intensity.resize(n);
  r.azimuthal_std.emplace(n);
  if (variances) r.errors.emplace(n);
  const bool weights = t.has_weights();
  const PixelIndex* idx = t.col_idx.data();
  const double* I = px.values;
  const double* c = px.correction;

  for_each_row(t, [&](std::size_t row) {
    const std::size_t begin = t.row_ptr[row];
    const std::size_t end = t.row_ptr[row + 1];
    auto weight = [&](std::size_t k) { return weights ? t.weights[k] : 1.0; };
    auto usable = [&](std::size_t k, double& x) {
      const PixelIndex p = idx[k];
      if (px.mask && px.mask[p] != 0) return false;
      return detail::spread_value(weight(k), c[p], I[p], x);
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
      signal += w * I[p];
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
    const double m = D / U;
    double M2 = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      double x;
      if (!usable(k, x)) continue;
      const double u = c[idx[k]] * weight(k);
      const double d = (x - K0) - m;
      M2 += u * (d * d);
    }
    r.intensity[row] = signal / U;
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

}  // namespace velquist::lut
