#pragma once
// Pixel sizes of the detector families that PONI files name. Most PONI
// files written today name their detector ("Detector: Pilatus1M") and leave
// the pixel size to that name instead of stating it.
#include <optional>
#include <span>
#include <string_view>

namespace velquist::poni {

// The pixel size in metres (square pixels) of the family a detector name
// belongs to, or nullopt for a name of no known family. Names are matched by
// their beginning, ignoring letter case, spaces, underscores and dashes, so
// that every size and variant of a family ("Pilatus 300K", "pilatus_cdte_1m",
// "Eiger2 CdTe 4M") finds it.
std::optional<double> family_pixel_size(std::string_view detector_name);

// One detector family: the beginning of its normalised names and its pixel size.
struct DetectorFamily {
  const char* prefix;  // lower case, without spaces, underscores or dashes
  double pixel_m;
};

// Every family, in matching order (a more specific prefix before the family
// it refines, "pilatus4" before "pilatus").
std::span<const DetectorFamily> detector_families();

}  // namespace velquist::poni
