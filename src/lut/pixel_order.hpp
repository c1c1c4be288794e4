#pragma once
// A table rearranged for applying it: the rows are cut into parts of about
// equal size, and within a part every entry (pixel, row, weight) is listed in
// increasing pixel order. Applying a part then reads the image forwards, page
// after page, and adds into a small block of row sums that stays in cache,
// instead of jumping across the image for every row.
//
// A row's entries keep their order (a table's rows list pixels in increasing
// order, and equal pixels keep their place), so every row is still summed in
// entry order: the results are those of the row-wise kernels to the bit. The
// cut depends only on the table, never on the number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "pattern/results.hpp"

namespace velquist::lut {

struct PixelOrderPart {
  std::size_t row_begin = 0;  // rows [row_begin, row_end) of the table
  std::size_t row_end = 0;
  std::vector<PixelIndex> pixel;
  std::vector<std::uint32_t> row;  // relative to row_begin
  std::vector<double> weight;      // empty when the table has no weights
};

struct PixelOrderTable {
  std::size_t n_rows = 0;
  bool weighted = false;
  std::vector<PixelOrderPart> parts;
};

// Cut into about `n_parts` parts of whole rows of about equal entry counts
// (0: one per hardware thread).
// Nullopt when some row does not list its pixels in non-decreasing order
// (its sums would then change order): such tables are applied row by row.
std::optional<PixelOrderTable> pixel_order_table(const Csr& table, std::size_t n_parts = 0);

// The same table without the entries of masked pixels (non-zero mask byte):
// applied without a mask, it gives the bits of the table applied with one,
// and a series of frames under one mask skips the masked entries for free.
PixelOrderTable without_masked(const PixelOrderTable& table, const std::uint8_t* mask);

// The kernels of integrate.hpp on the rearranged table; same contracts.
RowNorms row_norms(const PixelOrderTable& table, const PixelData& px);
void apply_means(const PixelOrderTable& table, const PixelData& px, const RowNorms* norms,
                 double* intensity, double* errors);
// Fills signal, normalization, count (and variance when present) of `out`.
void apply_raw(const PixelOrderTable& table, const PixelData& px, const RowNorms* norms,
               pattern::RawResult1d& out);
// Fills intensity, azimuthal_std (and errors when `variances`) of `out`.
void apply_spread(const PixelOrderTable& table, const PixelData& px, const double* variances,
                  pattern::Result1d& out);

}  // namespace velquist::lut
