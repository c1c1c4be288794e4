/*
 * Gives the bin-centre axes of 1-D and 2-D tables through one helper, so every axis uses the same
 * arithmetic.
 */
#include "lut/lut.hpp"

namespace velquist::lut {

namespace {

// Example: n = 3, min = 0, step = 2 gives 1, 3, 5. n = 0 gives an empty vector.
std::vector<double> centres(std::size_t n, double min, double step) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = (static_cast<double>(i) + 0.5) * step + min;
  return c;
}

}  // namespace

std::vector<double> Lut1d::bin_centres() const { return centres(n_bins(), radial_min, radial_step); }

std::vector<double> Lut2d::radial_centres() const { return centres(n_radial, radial_min, radial_step); }

std::vector<double> Lut2d::azimuthal_centres() const {
  return centres(n_azimuthal, azimuthal_min, azimuthal_step);
}

}  // namespace velquist::lut
