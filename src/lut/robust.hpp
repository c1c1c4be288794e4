#pragma once
// Outlier-resistant reductions of a bin: the weighted median, and the mean
// after sigma clipping. Single-crystal spots, zingers and hot pixels sit on a
// powder ring as a few very bright pixels; the mean of the bin follows them,
// these reductions do not.
//
// Both work on the pixels (or, under pixel splitting, the pixel parts) that
// reach a bin: the entries of its table row that are usable, i.e. not masked,
// with a positive finite weight w and correction c and a finite value I whose
// corrected value x = I / c is finite (as for the azimuthal spread). Each
// entry weighs u = w·c, so that the u-weighted mean of x is the bin's mean
// Σ w·I / Σ w·c.
//
// Median: the usable entries sorted by x (equal values keep their row
// order), cumulative weights C_k = u_0 + … + u_k in that order, U = C_last,
// and the median is x_k for the first k with C_k ≥ U / 2; where C_k equals
// U / 2 exactly and an entry follows, it is (x_k + x_k+1) / 2 (with equal
// weights this is the ordinary median, the mean of the middle two of an even
// count).
//
// Sigma clip: start with every usable entry kept. A round computes over the
// kept entries, in row order, m = Σ w·I / Σ w·c and the weighted population
// standard deviation s = sqrt(Σ u·(x − m)² / Σ u), and discards every entry
// with |x − m| > clip_sigma · s. Rounds stop when one discards nothing, when it
// would discard every kept entry (then nothing is discarded), or after
// `clip_iterations` rounds; the result is m over the entries kept then. When
// nothing is discarded and every entry is usable, the result is the mean
// kernel's Σ w·I / Σ w·c to the bit.
//
// With a dark D, I is the raw value R less D, read in one go. Errors: from
// the variances var of the entries (max(R, 0), plus the dark's variance where
// one is given, or the given variance array), the
// mean's sqrt(Σ w²·var) / Σ w·c over the kept entries; for the median
// sqrt(π/2) times that over the usable entries (the standard error of a
// median of normal samples is sqrt(π/2) times that of their mean).
//
// Per bin also: kept = the number of entries kept (the median keeps every
// usable one), and count = their Σ w (0 exactly for an empty bin). A bin
// without usable entries gives intensity 0, error 0, count 0 and kept 0.
//
// Each row is reduced on its own, by one worker, in row order: the results
// are the same to the bit for any number of threads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "lut/pixel_order.hpp"

namespace velquist::lut {

enum class ReduceKind { Median, SigmaClip };

struct Reduction {
  ReduceKind kind = ReduceKind::SigmaClip;
  double clip_sigma = 3.0;          // sigma clip: the threshold in standard deviations, > 0
  std::size_t clip_iterations = 5;  // sigma clip: the most discarding rounds (0: the plain mean of the usable entries)
};

// Throws InvalidValue unless clip_sigma is positive and finite.
void check_reduction(const Reduction& how);

// Per-row outputs, n_rows each; `errors` may be null.
struct RobustOutput {
  double* intensity = nullptr;
  double* errors = nullptr;
  double* count = nullptr;
  double* kept = nullptr;
};

// What the reductions read of a table for a series of frames under one
// correction array and one mask. Which pixels feed which bin, and with what
// weight and correction, does not depend on the frame: a series regroups its
// table once, and each frame only reads its values, instead of regrouping
// every entry of the table again.
//
// Per row, in row order, the entries a value can make usable (unmasked,
// weight and correction positive and finite), each with its weight.
// Consecutive rows form groups that share most of their pixels (neighbouring
// bins of a ring): a frame reads each group's pixels once, in increasing
// order, and the group's rows pick them from there by their place in the
// group's pixel list, from cache. Picking them from the frame row by row
// instead would jump across the image for every bin. A pixel's correction is
// kept once per group with its pixel, not with each of its entries: the
// corrected value I / c is then formed once per pixel and frame.
// Costs 4 bytes an entry, 12 with weights (4 for the place, 8 for the
// weight), and 12 bytes for each pixel of each group's pixel list.
struct ReductionRows {
  std::vector<std::uint64_t> row_ptr;  // n_rows + 1 offsets
  std::vector<std::uint32_t> local;    // per entry: its pixel's place in its group's pixel list
  std::vector<double> weight;          // per entry; empty: every weight is 1
  std::vector<std::size_t> group_row;  // n_groups + 1 row offsets: group g is rows [group_row[g], group_row[g+1])
  std::vector<std::uint64_t> group_pixel_ptr;  // n_groups + 1 offsets into group_pixel
  std::vector<PixelIndex> group_pixel;         // each group's pixels, increasing
  std::vector<double> group_correction;        // beside group_pixel: each pixel's correction

  std::size_t bytes() const;
};

// The rows of `table` under the correction and the mask of `px`.
ReductionRows reduction_rows(const PixelOrderTable& table, const PixelData& px);

// Reduces every row of `rows` (made under the correction and the mask of
// `px`, whose values, dark and variances it reads) as `how` says.
void apply_robust(const ReductionRows& rows, const PixelData& px, const Reduction& how, RobustOutput out);
// The same from a pixel-ordered table (the mask of `px` applied), regrouped
// for this call.
void apply_robust(const PixelOrderTable& table, const PixelData& px, const Reduction& how, RobustOutput out);

// The rows of a pixel-ordered table back in row form (row_ptr, col_idx and,
// when weighted, weights), each row's entries in their order: which pixels
// feed which bin, with what weight.
Csr rows_of(const PixelOrderTable& table);

}  // namespace velquist::lut
