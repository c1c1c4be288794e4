#include "poni/detectors.hpp"

#include <string>

namespace velquist::poni {

namespace {

struct Family {
  const char* prefix;  // lower case, without spaces, underscores or dashes
  double pixel_m;
};

// From the manufacturers' data sheets.
constexpr Family kFamilies[] = {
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

std::optional<double> family_pixel_size(std::string_view detector_name) {
  const std::string name = normalised(detector_name);
  for (const Family& f : kFamilies) {
    if (name.rfind(f.prefix, 0) == 0) return f.pixel_m;
  }
  return std::nullopt;
}

}  // namespace velquist::poni
