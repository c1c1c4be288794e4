#pragma once
// Per-pixel correction factor c = P · Ω (polarization × solid angle). It is
// applied by the kernels, never baked into lookup tables, so changing the
// polarization factor needs no table rebuild.
#include <optional>
#include <vector>

namespace velquist::integration {

// P = 0.5 · ((1 + e) − (p · cos 2χ) · (1 − e)) with e = cos²(2θ); all 1.0 when
// no factor is set. Length: the shorter of tth and chi.
std::vector<double> polarization_array(const std::vector<double>& tth,
                                       const std::vector<double>& chi,
                                       std::optional<double> factor);

// c = P · Ω element by element.
std::vector<double> correction_array(const std::vector<double>& polarization,
                                     const std::vector<double>& solid_angle);

}  // namespace velquist::integration
