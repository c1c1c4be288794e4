#include "integration/method.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace velquist::integration {

IntegrationMethod parse_method(const std::optional<std::string>& name,
                               std::optional<std::size_t> n_ss) {
  if (!name) return {MethodKind::PixelSplit, 0};
  const std::string n = core::lower_case(*name);
  if (n == "pixel_split" || n == "pixelsplit" || n == "pixelsplitting" || n == "ps") {
    return {MethodKind::PixelSplit, 0};
  }
  if (n == "counting" || n == "count") return {MethodKind::Counting, 0};
  if (n == "histogram" || n == "hist") return {MethodKind::Histogram, 0};
  if (n == "supersampled" || n == "supersample" || n == "ss") {
    const std::size_t value = n_ss.value_or(kDefaultNss);
    // Zero sub-pixels would give a table without entries (or a division by
    // zero in its builder); refuse it here so the previous method stays.
    if (value == 0) throw InvalidValue("n_ss must be positive");
    return {MethodKind::Supersampled, value};
  }
  throw InvalidValue("Unknown integration method: " + n);
}

}  // namespace velquist::integration
