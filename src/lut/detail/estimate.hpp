#pragma once
// Table sizes estimated before a build allocates anything: the number of
// entries (pieces) a build will cut, from each pixel's corner extent, and the
// memory the build needs at its peak. A table that cannot fit in the memory
// available is refused with the estimate in the message, rather than grown
// until the machine runs out.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/memory.hpp"
#include "core/pool.hpp"
#include "lut/builders.hpp"
#include "lut/detail/binning.hpp"
#include "lut/detail/quad.hpp"

namespace velquist::lut::detail {

// Number of bins [start + i·step, start + (i+1)·step), 0 ≤ i < n, that the
// interval [lo, hi] reaches, by the builders' own bin arithmetic; 0 when it
// lies outside the axis.
inline std::uint64_t bins_reached(double lo, double hi, double start, double step, std::uint64_t n) {
  const auto last_bin = static_cast<std::int64_t>(n) - 1;
  const std::int64_t first = saturating_floor((lo - start) / step);
  const std::int64_t last = saturating_floor((hi - start) / step);
  if (last < 0 || first > last_bin) return 0;
  const std::int64_t b0 = first > 0 ? first : 0;
  const std::int64_t b1 = last < last_bin ? last : last_bin;
  return b1 >= b0 ? static_cast<std::uint64_t>(b1 - b0) + 1 : 0;
}

// Bins from floor((lo − start)/step) to floor((hi − start)/step), unclamped
// (periodic axes wrap them); 0 when the span is empty.
inline std::uint64_t span_bins(double lo, double hi, double start, double step) {
  const std::int64_t first = saturating_floor((lo - start) / step);
  const std::int64_t last = saturating_floor((hi - start) / step);
  if (last < first) return 0;
  return core::saturating_add(static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first), 1);
}

// Σ per_pixel(j, k) over the pixels (row j, column k) of a rows × cols
// image, in parallel over image rows. per_pixel returns the pixel's number of
// pieces.
template <class PerPixel>
std::uint64_t sum_over_pixels(std::size_t rows, std::size_t cols, PerPixel&& per_pixel) {
  const std::size_t rows_per_block = 1 + (std::size_t{1} << 14) / (cols ? cols : 1);
  return core::ordered_reduce(
      rows, rows_per_block, std::uint64_t{0},
      [&](std::size_t j0, std::size_t j1) {
        std::uint64_t sum = 0;
        for (std::size_t j = j0; j < j1; ++j) {
          for (std::size_t k = 0; k < cols; ++k) sum = core::saturating_add(sum, per_pixel(j, k));
        }
        return sum;
      },
      [](std::uint64_t a, std::uint64_t b) { return core::saturating_add(a, b); });
}

// The same over every pixel's quadrilateral: per_pixel(q, p).
template <class PerPixel>
std::uint64_t sum_over_quads(const CornerGeometry& cg, const PixelGeometry& geo, PerPixel&& per_pixel) {
  const CentreChi centre(geo);
  return sum_over_pixels(geo.rows, geo.cols, [&](std::size_t j, std::size_t k) {
    const std::size_t p = j * geo.cols + k;
    PixelQuad q;
    pixel_quad(cg, j, k, centre.for_corners(cg, j, k), q);
    return per_pixel(q, p);
  });
}

// Smallest and largest radial value of a pixel's four corners.
struct CornerExtent {
  double min, max;
};
inline CornerExtent corner_radial_extent(const CornerGeometry& cg, std::size_t j, std::size_t k) {
  const std::size_t w = cg.cols + 1;
  const double* r0 = cg.radial.data() + j * w + k;
  const double* r1 = r0 + w;
  return {std::min(std::min(r0[0], r0[1]), std::min(r1[0], r1[1])),
          std::max(std::max(r0[0], r0[1]), std::max(r1[0], r1[1]))};
}

// Peak bytes of a weighted build (pixel splitting, supersampled) that cuts
// `pieces` pieces into `n_rows` rows: while the rows are scattered, every
// piece (16 bytes) sits next to its finished entry (index and weight, 12
// bytes), and preparing the table for use keeps a pixel-ordered copy; each
// row has its offsets, sums and norms.
std::uint64_t weighted_table_bytes(std::uint64_t pieces, std::uint64_t n_rows);

// Peak bytes of a counting build over `pixels` pixels into `n_rows` rows.
std::uint64_t counting_table_bytes(std::uint64_t pixels, std::uint64_t n_rows);

// Throws InvalidValue naming the estimate when `bytes` exceed the memory
// available.
void check_table_fits(std::uint64_t entries, std::uint64_t bytes);

}  // namespace velquist::lut::detail
