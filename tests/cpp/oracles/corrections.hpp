#pragma once
// Whole-image correction arrays, element by element: the plain form the
// engine's block-by-block pixel_centre_arrays is checked against.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "integration/corrections.hpp"

namespace velquist::integration {

// polarization_at for every pixel; all 1.0 when no factor is set. Length: the
// shorter of tth and chi.
inline std::vector<double> polarization_array(const std::vector<double>& tth, const std::vector<double>& chi,
                                              std::optional<double> factor) {
  const std::size_t n = std::min(tth.size(), chi.size());
  std::vector<double> out(n, 1.0);
  if (factor) {
    for (std::size_t i = 0; i < n; ++i) out[i] = polarization_at(tth[i], chi[i], *factor);
  }
  return out;
}

// c = P · Ω element by element.
inline std::vector<double> correction_array(const std::vector<double>& polarization,
                                            const std::vector<double>& solid_angle) {
  const std::size_t n = std::min(polarization.size(), solid_angle.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = polarization[i] * solid_angle[i];
  return out;
}

}  // namespace velquist::integration
