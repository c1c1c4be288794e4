#pragma once
// The table kernels written the plain way, row by row, each row's entries
// summed in entry order and masked entries skipped: the reference the
// pixel-ordered kernels of the engine must match to the bit.
//
// Per row, over the entries whose pixel is not masked:
//   S = Σ w·I (signal), N = Σ w·c (normalisation), V = Σ w²·var (variance,
//   var = I when I > 0, else 0), K = Σ w (weight count).
#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "pattern/results.hpp"

namespace velquist::lut {

RowNorms row_norms(const Csr& table, const PixelData& px);

// Means S / N per row (0 when N is exactly 0; a NaN N counts as non-zero).
// With `errors` non-null also sqrt(max(V / N², 0)) (0 when N is 0). `norms`
// may be null: N is then summed along with S.
void apply_means(const Csr& table, const PixelData& px, const RowNorms* norms, double* intensity,
                 double* errors);

pattern::Result1d apply_1d(const Lut1d& table, const PixelData& px, const RowNorms* norms = nullptr);
pattern::Result1d apply_1d_with_errors(const Lut1d& table, const PixelData& px, const RowNorms* norms = nullptr);
pattern::Result2d apply_2d(const Lut2d& table, const PixelData& px, const RowNorms* norms = nullptr);
pattern::Result2d apply_2d_with_errors(const Lut2d& table, const PixelData& px, const RowNorms* norms = nullptr);

// Sums S, N, K (and V) per row, undivided; empty rows give zeros.
pattern::RawResult1d apply_1d_raw(const Lut1d& table, const PixelData& px, const RowNorms* norms = nullptr);
pattern::RawResult1d apply_1d_raw_with_variance(const Lut1d& table, const PixelData& px,
                                                const RowNorms* norms = nullptr);

// A table like a 2-D pixel-splitting one: rows of uneven length in pixel
// order, some pixels twice in a row (pieces), many rows per pixel, empty rows.
Lut1d pieces_table(std::size_t n_pixels, bool weighted);

}  // namespace velquist::lut
