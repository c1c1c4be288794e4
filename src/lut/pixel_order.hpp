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
//
// Entries are stored compactly, because a frame's pass reads every byte of
// the table and the table of a pixel-splitting method is larger than the
// image. In pixel order consecutive entries belong to the same or the next
// pixel and to neighbouring rows, so a part is a list of runs: a run names
// its first pixel and first row, and each entry after that is one code byte
// (plus its weight, kept as a double so that every sum keeps its bits):
//   bit 7     the entry is the last of its pixel: the next entry is on pixel + 1;
//   bits 0-6  index into the table's 128 row steps: row += step[code & 127]
//             before the entry (the first entry of a run steps by 0).
// A step the table cannot express, or a pixel without entries (outside the
// bins, or masked and removed), starts a new run. Every table can be stored
// this way; a table whose steps rarely fit only has more, shorter runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "pattern/results.hpp"

namespace velquist::lut {

struct PixelOrderRun {
  PixelIndex pixel = 0;     // pixel of the run's first entry
  std::uint32_t row = 0;    // row of the run's first entry, relative to the part's row_begin
  std::uint32_t count = 0;  // entries in the run
};

struct PixelOrderPart {
  std::size_t row_begin = 0;  // rows [row_begin, row_end) of the table
  std::size_t row_end = 0;
  std::vector<PixelOrderRun> runs;
  std::vector<std::uint8_t> code;  // one per entry, see above
  std::vector<double> weight;      // one per entry; empty when the table has no weights

  std::size_t n_entries() const { return code.size(); }
};

constexpr std::uint8_t kLastOfPixel = 0x80;
constexpr std::uint8_t kStepMask = 0x7f;
// 1-D tables step by code − kLinearStepBias rows (see PixelOrderTable::step).
constexpr std::int32_t kLinearStepBias = 64;

struct PixelOrderTable {
  std::size_t n_rows = 0;
  bool weighted = false;
  // The row steps of the codes. 1-D tables step by -64 … 63 rows; 2-D
  // tables (row a·n_radial + r) by da·n_radial + dr for da in -2 … 1 and dr
  // in -16 … 15: a pixel's entries in pixel order go along the radial bins of
  // one azimuthal bin and on to the next azimuthal bin, and the next pixel
  // starts near where the last one began.
  std::array<std::int32_t, 128> step{};
  std::uint8_t zero_step = 0;  // a code whose step is 0
  std::vector<PixelOrderPart> parts;

  std::size_t n_entries() const;
  // Bytes of the stored entries: run headers, codes and weights.
  std::size_t entry_bytes() const;
};

// Row stride of a table's azimuthal bins for the row steps: 0 for 1-D tables.
inline std::size_t row_stride(const Lut1d&) { return 0; }
inline std::size_t row_stride(const Lut2d& t) { return t.n_radial; }

// Cut into about `n_parts` parts of whole rows of about equal entry counts
// (0: one per hardware thread), with the row steps of a table whose
// azimuthal bins are `stride` rows apart (0: a 1-D table).
// Nullopt when some row does not list its pixels in non-decreasing order
// (its sums would then change order): such tables are applied row by row.
std::optional<PixelOrderTable> pixel_order_table(const Csr& table, std::size_t n_parts = 0,
                                                 std::size_t stride = 0);

// The same table without the entries of masked pixels (non-zero mask byte):
// applied without a mask, it gives the bits of the table applied with one,
// and a series of frames under one mask skips the masked entries for free.
PixelOrderTable without_masked(const PixelOrderTable& table, const std::uint8_t* mask);

// The kernels of integrate.hpp on the rearranged table; same contracts. A
// mask in `px` is applied by dropping the masked entries first (a series
// does that once, see without_masked).
RowNorms row_norms(const PixelOrderTable& table, const PixelData& px);
void apply_means(const PixelOrderTable& table, const PixelData& px, const RowNorms* norms,
                 double* intensity, double* errors);
// Fills signal, normalization, count (and variance when present) of `out`.
void apply_raw(const PixelOrderTable& table, const PixelData& px, const RowNorms* norms,
               pattern::RawResult1d& out);
// Fills intensity, azimuthal_std (and, with `errors`, the errors from the
// Poisson variances of the values) of `out`.
void apply_spread(const PixelOrderTable& table, const PixelData& px, bool errors,
                  pattern::Result1d& out);

// The same kernels on several frames in one pass over the table: frame f has
// the values `values[f]` (all of one value type) and shares px.correction and
// px.mask with the others (px.values is not read). For every entry each
// frame's sums take their term in turn, so each frame's rows are summed in
// the single-frame order and its outputs are those of the single-frame kernel
// to the bit. Outputs are per frame: intensity[f] (and errors[f] unless
// `errors` is empty) hold n_rows values each.
void apply_means(const PixelOrderTable& table, const PixelData& px, std::span<const Values> values,
                 const RowNorms* norms, std::span<double* const> intensity, std::span<double* const> errors);
// `out[f]` as apply_raw fills it for frame f (variances when out[f] has them).
void apply_raw(const PixelOrderTable& table, const PixelData& px, std::span<const Values> values,
               const RowNorms* norms, std::span<pattern::RawResult1d* const> out);
void apply_spread(const PixelOrderTable& table, const PixelData& px, std::span<const Values> values,
                  bool errors, std::span<pattern::Result1d* const> out);

// Rows of the largest part: a pass over K frames keeps K row sums per row of
// a part and per output in cache.
std::size_t largest_part_rows(const PixelOrderTable& table);

}  // namespace velquist::lut
