/*
 * Computes the reference result of applying a sparse row table to one image, one row at a time.
 * row_sums walks one row's entries in stored order, skips masked pixels, uses weight 1 when the
 * table has no weights, and accumulates S, N, V and K; every other routine builds on it.
 * full_row_sums takes N and K from a precomputed RowNorms when one is given, and row_norms builds
 * that RowNorms from the same sums. apply_means divides each row's sums, means and means_1d wrap
 * that into result objects, and apply_raw returns the undivided sums. pieces_table builds a fixed
 * 700-row table for tests.
 */
#include "lut/row_wise.hpp"

#include <cmath>

namespace velquist::lut {

namespace {

struct RowSums {
  double S = 0.0, N = 0.0, V = 0.0, K = 0.0;
};

// A row's entries are k in [row_ptr[row], row_ptr[row+1]), so row_ptr needs n_rows+1 entries, and
// an empty row gives all zeros. A pixel listed twice in a row counts twice. With no values array
// every intensity reads as 0, so S and V stay 0 while N and K still grow.
RowSums row_sums(const Csr& t, const PixelData& px, std::size_t row) {
  RowSums s;
  for (std::size_t k = t.row_ptr[row]; k < t.row_ptr[row + 1]; ++k) {
    const PixelIndex p = t.col_idx[k];
    if (px.mask && px.mask[p] != 0) continue;
    const double w = t.has_weights() ? t.weights[k] : 1.0;
    const double I = px.values.data ? px.values.as<double>()[p] : 0.0;
    s.S += w * I;
    s.V += (w * w) * detail::poisson_variance(I);
    s.N += w * px.correction[p];
    s.K += w;
  }
  return s;
}

// Given norms, its N and K replace the summed ones and must be indexed by the same rows; S and V
// always come from this row's own entries.
RowSums full_row_sums(const Csr& t, const PixelData& px, const RowNorms* norms, std::size_t r) {
  RowSums s = row_sums(t, px, r);
  if (norms) {
    s.N = norms->N[r];
    s.K = norms->K[r];
  }
  return s;
}

// kVariance is fixed at compile time: the variance vector is allocated and filled only when it is
// true and otherwise stays empty.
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
  for (std::size_t row = 0; row < n; ++row) {
    const RowSums s = full_row_sums(t, px, norms, row);
    r.signal[row] = s.S;
    r.normalization[row] = s.N;
    r.count[row] = s.K;
    if (kVariance) (*r.variance)[row] = s.V;
  }
  return r;
}

}  // namespace

// N and K depend only on the table, the mask and the corrections, never on intensities, so the
// result can serve as norms for any image with the same mask and corrections.
RowNorms row_norms(const Csr& t, const PixelData& px) {
  RowNorms n;
  for (std::size_t r = 0; r < t.n_rows(); ++r) {
    const RowSums s = row_sums(t, px, r);
    n.N.push_back(s.N);
    n.K.push_back(s.K);
  }
  return n;
}

void apply_means(const Csr& t, const PixelData& px, const RowNorms* norms, double* intensity, double* errors) {
  for (std::size_t r = 0; r < t.n_rows(); ++r) {
    const RowSums s = full_row_sums(t, px, norms, r);
    if (s.N != 0.0) {  // a NaN normalisation counts as non-zero
      intensity[r] = s.S / s.N;
      // Example: S = 6, N = 2, V = 8 gives intensity 3 and error sqrt(8/4) ≈ 1.414. fmax returns 0
      // when the ratio is NaN, so a NaN normalisation yields error 0.
      if (errors) errors[r] = std::sqrt(std::fmax(s.V / (s.N * s.N), 0.0));
    } else {
      intensity[r] = 0.0;
      if (errors) errors[r] = 0.0;
    }
  }
}

namespace {

// Means (and errors) of every row into a fresh result.
template <class Result>
Result means(const Csr& t, const PixelData& px, const RowNorms* norms, bool errors) {
  Result r;
  r.intensity.resize(t.n_rows());
  if (errors) r.errors.emplace(t.n_rows());
  // A null errors pointer tells apply_means to skip every error write.
  apply_means(t, px, norms, r.intensity.data(), errors ? r.errors->data() : nullptr);
  return r;
}

pattern::Result1d means_1d(const Lut1d& t, const PixelData& px, const RowNorms* norms, bool errors) {
  pattern::Result1d r = means<pattern::Result1d>(t, px, norms, errors);
  r.radial = t.bin_centres();
  return r;
}

}  // namespace

pattern::Result1d apply_1d(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  return means_1d(t, px, norms, false);
}

pattern::Result1d apply_1d_with_errors(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  return means_1d(t, px, norms, true);
}

pattern::Result2d apply_2d(const Lut2d& t, const PixelData& px, const RowNorms* norms) {
  return means<pattern::Result2d>(t, px, norms, false);
}

pattern::Result2d apply_2d_with_errors(const Lut2d& t, const PixelData& px, const RowNorms* norms) {
  return means<pattern::Result2d>(t, px, norms, true);
}

pattern::RawResult1d apply_1d_raw(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  return apply_raw<false>(t, px, norms);
}

pattern::RawResult1d apply_1d_raw_with_variance(const Lut1d& t, const PixelData& px, const RowNorms* norms) {
  return apply_raw<true>(t, px, norms);
}

// Rows where row % 9 == 4 (4, 13, 22, …) stay empty. Every other row starts at pixel (row·37) % 50
// and steps by 41 + row % 13; row 1, for example, starts at 37 and steps by 42. A start at or past
// n_pixels also leaves the row empty. Pixels divisible by 11 are pushed twice, and c gives each
// copy its own weight, from 0.05 up to 0.05 + 16·0.07 = 1.17.
Lut1d pieces_table(std::size_t n_pixels, bool weighted) {
  Lut1d t;
  t.row_ptr.push_back(0);
  for (std::size_t row = 0; row < 700; ++row) {
    if (row % 9 != 4) {
      for (std::size_t p = (row * 37) % 50; p < n_pixels; p += 41 + row % 13) {
        const int copies = p % 11 == 0 ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          t.col_idx.push_back(static_cast<PixelIndex>(p));
          if (weighted) t.weights.push_back(0.05 + ((p + row + c) % 17) * 0.07);
        }
      }
    }
    // row_ptr gets an entry after every row, empty ones included, which keeps its length at rows +
    // 1.
    t.row_ptr.push_back(t.col_idx.size());
  }
  t.radial_min = 0.5;
  t.radial_step = 0.25;
  return t;
}

}  // namespace velquist::lut
