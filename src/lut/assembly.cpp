/*
 * Assembles CSR lookup tables from per-chunk lists of pieces. chunk_image_rows splits the image
 * rows into chunks, few enough that the per-chunk row counters stay bounded. scatter_pieces counts
 * each chunk's pieces per row, prefix-sums the totals into row_ptr, turns the counts into write
 * cursors and fills col_idx and weights, all in parallel. normalise_rows divides each row by its
 * weight sum. assemble_counting builds an unweighted table directly from a pixel-to-bin map.
 */
#include "lut/detail/assembly.hpp"

#include "lut/detail/binning.hpp"

namespace velquist::lut::detail {

namespace {
constexpr std::size_t kChunkPixels = std::size_t{1} << 14;
constexpr std::size_t kMaxChunkCounts = std::size_t{1} << 22;
constexpr std::size_t kRowBlock = 1024;  // table rows per parallel task
}  // namespace

Chunking chunk_image_rows(std::size_t rows, std::size_t cols, std::size_t n_table_rows) {
  // Image rows per chunk, about 2^14 pixels rounded up: cols = 1000 gives (16384 + 999) / 1000 =
  // 17.
  std::size_t per = (kChunkPixels + cols - 1) / cols;
  if (per == 0) per = 1;
  // The cursor array holds chunks × table-rows counters, so the chunk count is capped near 2^22 /
  // n_table_rows. For example, rows = 2000 and cols = 1000 give 118 chunks; with 100000 table rows
  // the cap is 41, so per becomes 49 and there are 41 chunks.
  const std::size_t max_chunks = n_table_rows < kMaxChunkCounts ? kMaxChunkCounts / n_table_rows : 1;
  if ((rows + per - 1) / per > max_chunks) per = (rows + max_chunks - 1) / max_chunks;
  return {per, (rows + per - 1) / per};
}

void scatter_pieces(std::vector<std::vector<Piece>>& chunks, std::size_t n_table_rows, Csr& table) {
  const std::size_t n_chunks = chunks.size();
  // counts[c·n + b]: pieces of chunk c in row b; becomes chunk c's write cursor in row b.
  std::vector<std::uint64_t> cursor(n_chunks * n_table_rows, 0);
  core::parallel_for_blocks(n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      std::uint64_t* cnt = cursor.data() + c * n_table_rows;
      for (const Piece& p : chunks[c]) ++cnt[p.row];
    }
  });
  table.row_ptr.assign(n_table_rows + 1, 0);
  core::parallel_for_blocks(n_table_rows, kRowBlock, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      std::uint64_t t = 0;
      for (std::size_t c = 0; c < n_chunks; ++c) t += cursor[c * n_table_rows + b];
      table.row_ptr[b + 1] = t;
    }
  });
  // Each row's total is summed in parallel, then this serial prefix sum turns the totals into row
  // offsets.
  for (std::size_t b = 0; b < n_table_rows; ++b) table.row_ptr[b + 1] += table.row_ptr[b];
  core::parallel_for_blocks(n_table_rows, kRowBlock, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      // Each chunk's count in row b becomes that chunk's start offset, with chunks laid out in
      // index order, so a row's entries follow chunk order however the threads split the work.
      std::uint64_t at = table.row_ptr[b];
      for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::uint64_t k = cursor[c * n_table_rows + b];
        cursor[c * n_table_rows + b] = at;
        at += k;
      }
    }
  });
  const std::uint64_t total = table.row_ptr[n_table_rows];
  table.col_idx.resize(total);
  table.weights.resize(total);
  core::parallel_for_blocks(n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      std::uint64_t* cur = cursor.data() + c * n_table_rows;
      for (const Piece& p : chunks[c]) {
        // A chunk writes only through its own cursors into ranges no other chunk uses, so the
        // chunks fill in parallel without conflicts.
        const std::uint64_t at = cur[p.row]++;
        table.col_idx[at] = p.pixel;
        table.weights[at] = p.weight;
      }
      // Swapping with an empty vector releases the chunk's memory as soon as it is scattered,
      // rather than only clearing it.
      std::vector<Piece>().swap(chunks[c]);
    }
  });
}

void normalise_rows(Csr& table) {
  const std::size_t n = table.n_rows();
  table.row_norm.assign(n, 0.0);
  core::parallel_for_blocks(n, kRowBlock, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::uint64_t e0 = table.row_ptr[b], e1 = table.row_ptr[b + 1];
      double s = 0.0;
      for (std::uint64_t e = e0; e < e1; ++e) s += table.weights[e];
      table.row_norm[b] = s;
      // A row with zero total weight keeps its weights and a norm of 0, so there is no division by
      // zero; row_norm holds the sum from before the division.
      if (s > 0.0) {
        for (std::uint64_t e = e0; e < e1; ++e) table.weights[e] /= s;
      }
    }
  });
}

void assemble_counting(const std::vector<std::uint32_t>& bin_of_pixel, std::size_t n_table_rows,
                       Csr& table) {
  std::vector<std::uint64_t> count(n_table_rows, 0);
  std::uint64_t kept = 0;
  for (const std::uint32_t b : bin_of_pixel) {
    if (b != kNoBin) {
      ++count[b];
      ++kept;
    }
  }
  table.row_ptr.assign(n_table_rows + 1, 0);
  table.row_norm.resize(n_table_rows);
  for (std::size_t b = 0; b < n_table_rows; ++b) {
    table.row_ptr[b + 1] = table.row_ptr[b] + count[b];
    // Counting tables have no weights (the array is cleared below); each pixel counts 1, so a
    // row's norm is its pixel count.
    table.row_norm[b] = static_cast<double>(count[b]);
  }
  table.col_idx.resize(kept);
  table.weights.clear();
  // The row_ptr copy serves as one fill cursor per row.
  std::vector<std::uint64_t>& cursor = count;
  for (std::size_t b = 0; b < n_table_rows; ++b) cursor[b] = table.row_ptr[b];
  const std::size_t n = bin_of_pixel.size();
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t b = bin_of_pixel[p];
    // Pixels are visited in increasing index order, so each row's col_idx comes out in increasing
    // pixel order.
    if (b != kNoBin) table.col_idx[cursor[b]++] = static_cast<PixelIndex>(p);
  }
}

}  // namespace velquist::lut::detail
