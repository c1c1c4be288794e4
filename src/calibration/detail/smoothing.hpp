#pragma once
// The inner loops of the background filter's Gaussian passes, compiled once
// for the baseline instruction set and again for wider vector units, chosen at
// run time. Every output is the sum of its taps in tap order starting from
// +0.0, with a separate multiply and add per tap (never fused): the same bits
// whichever kernels run.
#include <cstddef>

namespace velquist::calibration::detail {

enum class Isa { baseline, avx2, avx512f };

// Whether this CPU (and the operating system) can run the kernels built for
// `isa`; baseline always.
bool isa_supported(Isa isa);

// The widest supported one, looked up once.
Isa best_isa();

// Taps with no sample (NaN or infinite pixels) count as w·0 = +0 in the sum
// and in the weight. A sum that starts from +0 can never become −0, so adding
// +0 leaves it bit for bit unchanged: such taps may as well be skipped, which
// the column pass does for rows without any sample.
struct SmoothingKernels {
  // out[k] = Σ_i w[i]·line[k + i] for k < n (line holds n + taps − 1 samples).
  void (*line)(const double* line, const double* w, std::size_t taps, double* out, std::size_t n);
  // The same on a line whose missing samples are 0 in `value` and 0 in
  // `present` (1 elsewhere); missing_before[k] counts the missing samples
  // before k. Output k is sum / weight when its window misses a sample, sum
  // otherwise.
  void (*line_skipping)(const double* value, const double* present, const std::size_t* missing_before,
                        const double* w, std::size_t taps, double* out, std::size_t n);
  // out[r·cols + c] = Σ_i w[i]·rows[r + i][c] for r < n_rows, c < cols
  // (rows holds n_rows + taps − 1 row pointers); a null row is a row without
  // samples and adds nothing.
  void (*rows)(const double* const* rows, const double* w, std::size_t taps, double* out, std::size_t n_rows,
               std::size_t cols);
};

// The kernels built for `isa` (which must be supported).
const SmoothingKernels& smoothing_kernels(Isa isa);

}  // namespace velquist::calibration::detail
