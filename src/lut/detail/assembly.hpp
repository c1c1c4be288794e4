#pragma once
// Turning the pieces that the builders cut into a compressed-sparse-row table,
// deterministically.
//
// The image is cut into fixed chunks of whole image rows; the chunking depends
// only on the image and table sizes, never on the thread count. Each chunk
// lists its pieces in pixel order, then the pieces are scattered bin by bin
// with the chunks in order. Every row thus lists its pixels in increasing
// order (pieces of one pixel in the order they were cut), whatever the number
// of threads or the order in which chunks finish.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pool.hpp"
#include "lut/lut.hpp"

namespace velquist::lut::detail {

struct Piece {
  std::uint32_t row;    // table row (bin)
  PixelIndex pixel;
  double weight;        // before the per-row normalisation
};

struct Chunking {
  std::size_t rows_per_chunk = 1;
  std::size_t n_chunks = 1;
};

// Chunks of about 16 k pixels, but few enough that the per-chunk row counts
// (n_chunks × n_table_rows) stay within a few tens of megabytes.
Chunking chunk_image_rows(std::size_t rows, std::size_t cols, std::size_t n_table_rows);

// Scatter the pieces of every chunk (chunk order, then piece order) into
// `table`'s row_ptr / col_idx / weights. Frees the chunks' pieces.
void scatter_pieces(std::vector<std::vector<Piece>>& chunks, std::size_t n_table_rows, Csr& table);

// Divide every row whose weights sum (in entry order) to a positive value by
// that sum, and record every row's sum in row_norm.
void normalise_rows(Csr& table);

// Build the rows of a weighted table. `cut(row_begin, row_end, out)` appends,
// in pixel order, the pieces of every pixel of image rows [row_begin, row_end).
template <class Cut>
void assemble(std::size_t rows, std::size_t cols, std::size_t n_table_rows, Cut&& cut, Csr& table) {
  const Chunking ch = chunk_image_rows(rows, cols, n_table_rows);
  std::vector<std::vector<Piece>> chunks(ch.n_chunks);
  core::parallel_for_blocks(ch.n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t r0 = c * ch.rows_per_chunk;
      const std::size_t r1 = r0 + ch.rows_per_chunk < rows ? r0 + ch.rows_per_chunk : rows;
      std::vector<Piece>& out = chunks[c];
      out.reserve((r1 - r0) * cols * 2);
      cut(r0, r1, out);
    }
  });
  scatter_pieces(chunks, n_table_rows, table);
  normalise_rows(table);
}

// Rows of an unweighted table from one bin per pixel (kNoBin = no row):
// pixels in increasing order within each row; row_norm holds the counts.
void assemble_counting(const std::vector<std::uint32_t>& bin_of_pixel, std::size_t n_table_rows,
                       Csr& table);

}  // namespace velquist::lut::detail
