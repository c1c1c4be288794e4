#include "lut/lut.hpp"

namespace velquist::lut {

std::vector<double> Lut1d::bin_centres() const {
  const std::size_t n = n_bins();
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = (static_cast<double>(i) + 0.5) * radial_step + radial_min;
  return c;
}

}  // namespace velquist::lut
