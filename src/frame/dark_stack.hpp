#pragma once
// A stack of dark frames reduced to the dark a series subtracts: the mean of
// the frames, pixel by pixel, and the variance of that mean, which the
// Poisson error model adds to every pixel's variance.
//
// The variance is measured from the stack (the unbiased sample variance over
// the frames, divided by their number), not assumed Poisson: a dark is
// mostly an electronic offset and read noise, whose spread its counts do
// not tell. A single frame gives no variance.
//
// Frames are added one at a time (a stack need not fit in memory twice) with
// Welford's update, in the order given: the result depends on that order
// only, never on threads.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velquist::frame {

class DarkStack {
 public:
  // Adds one frame of rows × cols values, row-major; every frame of a stack
  // has the shape of the first (InvalidValue otherwise).
  void add(std::span<const double> values, std::size_t rows, std::size_t cols);

  std::size_t count() const { return n_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // The mean frame (empty before the first frame).
  const std::vector<double>& mean() const { return mean_; }
  // Per pixel, the variance of the mean: Σ (x − mean)² / ((n − 1)·n); none
  // for fewer than two frames.
  std::optional<std::vector<double>> variance_of_mean() const;

 private:
  std::size_t n_ = 0, rows_ = 0, cols_ = 0;
  std::vector<double> mean_, m2_;  // m2_: Σ (x − mean)², by Welford's update
};

}  // namespace velquist::frame
