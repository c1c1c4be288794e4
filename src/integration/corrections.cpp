#include "integration/corrections.hpp"

#include <algorithm>

#include "core/pool.hpp"
#include "geometry/geometry.hpp"

namespace velquist::integration {

namespace {
constexpr std::size_t kGrain = 8192;
}

std::vector<double> polarization_array(const std::vector<double>& tth,
                                       const std::vector<double>& chi,
                                       std::optional<double> factor) {
  const std::size_t n = std::min(tth.size(), chi.size());
  if (!factor) return std::vector<double>(n, 1.0);
  const double p = *factor;
  std::vector<double> out(n);
  core::parallel_for_blocks(n, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = polarization_at(tth[i], chi[i], p);
  });
  return out;
}

std::vector<double> correction_array(const std::vector<double>& polarization,
                                     const std::vector<double>& solid_angle) {
  const std::size_t n = std::min(polarization.size(), solid_angle.size());
  std::vector<double> out(n);
  core::parallel_for_blocks(n, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = polarization[i] * solid_angle[i];
  });
  return out;
}

void pixel_centre_arrays(const poni::PoniParams& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                         std::optional<double> factor, double* radial, double* correction) {
  if (radial) check_wavelength(unit, poni.wavelength);
  const bool with_chi = correction && factor;
  const bool with_tth = radial || with_chi;
  core::parallel_for_blocks(rows, geometry::rows_per_block(cols), [&](std::size_t r0, std::size_t r1) {
    const std::size_t n = (r1 - r0) * cols;
    const std::size_t at = r0 * cols;
    std::vector<double> tth(with_tth ? n : 0), chi(with_chi ? n : 0), solid_angle(correction ? n : 0);
    geometry::pixel_centre_rows(poni, cols, r0, r1, with_tth ? tth.data() : nullptr, with_chi ? chi.data() : nullptr,
                                correction ? solid_angle.data() : nullptr);
    if (radial) radial_from_2theta(tth.data(), n, unit, poni.wavelength, radial + at);
    if (!correction) return;
    for (std::size_t i = 0; i < n; ++i) {
      // The same product as correction_array: P is 1.0 without a factor.
      const double pol = factor ? polarization_at(tth[i], chi[i], *factor) : 1.0;
      correction[at + i] = pol * solid_angle[i];
    }
  });
}

}  // namespace velquist::integration
