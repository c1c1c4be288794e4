#pragma once
// The integration method setting of an integrator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velquist::integration {

enum class MethodKind : std::uint8_t { Histogram = 0, Counting = 1, PixelSplit = 2, Supersampled = 3 };

struct IntegrationMethod {
  MethodKind kind = MethodKind::PixelSplit;
  std::size_t n_ss = 0;  // sub-pixels per axis; meaningful for Supersampled only

  bool operator==(const IntegrationMethod&) const = default;
};

constexpr std::size_t kDefaultNss = 5;

// Parse a method name (matched lower-cased; nullopt = "pixel_split"). n_ss is
// kept only by the supersampled method (default 5). Throws InvalidValue
// "Unknown integration method: <name>" or, for a zero sub-pixel count,
// "n_ss must be positive".
IntegrationMethod parse_method(const std::optional<std::string>& name,
                               std::optional<std::size_t> n_ss);

}  // namespace velquist::integration
