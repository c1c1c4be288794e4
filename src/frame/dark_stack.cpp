/*
 * Accumulates dark frames pixel by pixel with Welford's running update, then scales the
 * accumulated squared deviations into the variance of the mean.
 */
#include "frame/dark_stack.hpp"

#include <string>

#include "core/error.hpp"

namespace velquist::frame {

void DarkStack::add(std::span<const double> values, std::size_t rows, std::size_t cols) {
  if (values.size() != rows * cols) throw InvalidValue("Image dimensions must match data");
  // The first frame fixes the shape and zeroes both accumulators.
  if (n_ == 0) {
    rows_ = rows;
    cols_ = cols;
    mean_.assign(values.size(), 0.0);
    m2_.assign(values.size(), 0.0);
  } else if (rows != rows_ || cols != cols_) {
    // A rejected frame leaves the stack unchanged; the count in the message is that frame's
    // 1-based number.
    throw InvalidValue("dark frame " + std::to_string(n_ + 1) + " has shape (" + std::to_string(rows) + ", " +
                       std::to_string(cols) + "), the first (" + std::to_string(rows_) + ", " +
                       std::to_string(cols_) + ")");
  }
  ++n_;
  const double n = static_cast<double>(n_);
  for (std::size_t p = 0; p < values.size(); ++p) {
    const double x = values[p];
    const double before = x - mean_[p];
    mean_[p] += before / n;
    // Uses the deviation from both the old and new mean. With frames 2 then 4, mean goes 2 then 3
    // and m2 goes 0 then 2·1 = 2, so the variance of the mean is 2/(1·2) = 1.
    m2_[p] += before * (x - mean_[p]);
  }
}

std::optional<std::vector<double>> DarkStack::variance_of_mean() const {
  if (n_ < 2) return std::nullopt;
  const double scale = static_cast<double>(n_ - 1) * static_cast<double>(n_);
  std::vector<double> v(m2_.size());
  for (std::size_t p = 0; p < v.size(); ++p) v[p] = m2_[p] / scale;
  return v;
}

}  // namespace velquist::frame
