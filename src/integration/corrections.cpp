#include "integration/corrections.hpp"

#include <algorithm>
#include <cmath>

#include "core/pool.hpp"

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
    for (std::size_t i = b; i < e; ++i) {
      const double c2t = std::cos(tth[i]);
      const double cos2 = c2t * c2t;  // cos²(2θ)
      out[i] = 0.5 * (1.0 + cos2 - p * std::cos(2.0 * chi[i]) * (1.0 - cos2));
    }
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

}  // namespace velquist::integration
