#include "poni/detectors.hpp"

#include <string>

namespace velquist::poni {

namespace {

// From the manufacturers' data sheets. Matched in this order.
constexpr DetectorFamily kFamilies[] = {
    {"pilatus4", 150e-6},     // Pilatus4 (a smaller pixel than its predecessors)
    {"pilatus", 172e-6},      // Pilatus, Pilatus3, Pilatus CdTe, all sizes
    {"eiger", 75e-6},         // Eiger, Eiger2, Eiger2 CdTe
    {"jungfrau", 75e-6},
    {"lambda", 55e-6},
    {"maxipix", 55e-6},
    {"timepix", 55e-6},
    {"perkinelmer", 200e-6},  // Perkin Elmer / Varex XRD flat panels
    {"perkin", 200e-6},
    {"varex", 200e-6},
    {"xrd", 200e-6},
    {"mar345", 100e-6},
    {"xrpad", 130e-6},
    {"imxpad", 130e-6},
};

std::string normalised(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::span<const DetectorFamily> detector_families() { return kFamilies; }

std::optional<double> family_pixel_size(std::string_view detector_name) {
  const std::string name = normalised(detector_name);
  for (const DetectorFamily& f : kFamilies) {
    if (name.rfind(f.prefix, 0) == 0) return f.pixel_m;
  }
  return std::nullopt;
}

}  // namespace velquist::poni
