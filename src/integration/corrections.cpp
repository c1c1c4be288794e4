/*
 * Fills an integrator's radial and correction arrays on the pool, a block of rows at a time. Each
 * block computes its own temporary 2θ, χ and solid-angle arrays and writes its slice of the
 * outputs, starting at r0·cols.
 */
#include "integration/corrections.hpp"

#include "core/pool.hpp"
#include "geometry/geometry.hpp"

namespace velquist::integration {

void pixel_centre_arrays(const poni::PoniParams& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                         std::optional<double> factor, double* radial, double* correction) {
  if (radial) check_wavelength(unit, poni.wavelength);
  // χ is needed only for a polarization factor, and 2θ for the radial array or polarization, so
  // each unused temporary has size zero.
  const bool with_chi = correction && factor;
  const bool with_tth = radial || with_chi;
  core::parallel_for_blocks(rows, geometry::rows_per_block(cols), [&](std::size_t r0, std::size_t r1) {
    const std::size_t n = (r1 - r0) * cols;
    const std::size_t at = r0 * cols;
    std::vector<double> tth(with_tth ? n : 0), chi(with_chi ? n : 0), solid_angle(correction ? n : 0);
    geometry::pixel_centre_rows(poni, cols, r0, r1, with_tth ? tth.data() : nullptr, with_chi ? chi.data() : nullptr,
                                correction ? solid_angle.data() : nullptr);
    if (radial) radial_from_2theta(tth.data(), n, unit, poni.wavelength, poni.distance, radial + at);
    if (!correction) return;
    for (std::size_t i = 0; i < n; ++i) {
      // P is 1.0 without a factor.
      const double pol = factor ? polarization_at(tth[i], chi[i], *factor) : 1.0;
      correction[at + i] = pol * solid_angle[i];
    }
  });
}

}  // namespace velquist::integration
