#pragma once
// Per-pixel correction factor c = P · Ω (polarization × solid angle). It is
// applied by the kernels, never baked into lookup tables, so changing the
// polarization factor needs no table rebuild.
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "integration/radial_unit.hpp"
#include "poni/poni.hpp"

namespace velquist::integration {

// P = 0.5 · ((1 + e) − (p · cos 2χ) · (1 − e)) with e = cos²(2θ), for one
// pixel. Every polarization value goes through here, so that arrays computed
// whole or block by block agree to the bit.
inline double polarization_at(double tth, double chi, double p) {
  const double c2t = std::cos(tth);
  const double cos2 = c2t * c2t;  // cos²(2θ)
  return 0.5 * (1.0 + cos2 - p * std::cos(2.0 * chi) * (1.0 - cos2));
}

// The per-pixel arrays an integrator keeps for an image of rows × cols
// pixels, computed from the pixel-centre angles a block of rows at a time, so
// that no whole-image 2θ, χ, solid-angle or polarization array exists: the
// radial array in `unit` into `radial` and the correction array for `factor`
// into `correction` (rows·cols values each; a null pointer skips that
// array). The values are those of radial_from_2theta and of P · Ω with P from
// polarization_at at the pixel-centre angles, bit for bit.
// Throws like radial_from_2theta for a q unit without a positive wavelength
// (checked before any pixel).
void pixel_centre_arrays(const poni::PoniParams& poni, std::size_t rows, std::size_t cols, RadialUnit unit,
                         std::optional<double> factor, double* radial, double* correction);

}  // namespace velquist::integration
