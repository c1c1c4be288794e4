#pragma once
// The nine PONI parameters of a detector geometry and the PONI text file.
#include <string>
#include <string_view>
#include <vector>

namespace velquist::poni {

// Lengths in metres, angles in radians. Every value defaults to 0.0 and none
// is range-checked: the file or dictionary gives what the geometry uses.
struct PoniParams {
  double pixel1 = 0.0;      // pixel size along axis 1 (rows, slow axis)
  double pixel2 = 0.0;      // pixel size along axis 2 (columns, fast axis)
  double distance = 0.0;    // sample to detector plane, along the plane normal
  double poni1 = 0.0;       // point of normal incidence along axis 1, from the first row's outer edge
  double poni2 = 0.0;       // point of normal incidence along axis 2
  double rot1 = 0.0;
  double rot2 = 0.0;
  double rot3 = 0.0;
  double wavelength = 0.0;  // metres

  bool operator==(const PoniParams&) const = default;
};

// The nine parameters by name: the key of the dictionary form and the key of
// a PONI file line, in the dictionary's order.
struct PoniField {
  const char* dict_key;
  const char* file_key;
  double PoniParams::*member;
};
inline constexpr PoniField kPoniFields[] = {
    {"pixel1", "PixelSize1", &PoniParams::pixel1}, {"pixel2", "PixelSize2", &PoniParams::pixel2},
    {"distance", "Distance", &PoniParams::distance}, {"poni1", "Poni1", &PoniParams::poni1},
    {"poni2", "Poni2", &PoniParams::poni2},         {"rot1", "Rot1", &PoniParams::rot1},
    {"rot2", "Rot2", &PoniParams::rot2},             {"rot3", "Rot3", &PoniParams::rot3},
    {"wavelength", "Wavelength", &PoniParams::wavelength},
};

// Parse a PONI file. Throws InvalidValue with the bare description of what
// went wrong (operating system text, "invalid float literal", ...); callers
// put their own prefix in front.
PoniParams read_poni_file(const std::string& path);

// The same rules for a path that must name a regular file of at most
// core::kMaxTextFileBytes (the workflow layer's PONI input): a device or a
// FIFO is refused with "not a regular file" instead of being read.
PoniParams read_regular_poni_file(const std::string& path);

// The parameters of PONI text (the file's contents), by the file grammar.
PoniParams parse_poni_text(std::string_view content);

// PONI text that read_poni_file reads back to exactly `p`: each comment on a
// line of its own after "# ", then one line per parameter, every number in
// its shortest form that parses back to the same bits.
std::string format_poni(const PoniParams& p, const std::vector<std::string>& comments);

// Write format_poni(p, comments) to `path`, under a temporary name first and
// renamed over `path` once complete, so that no reader ever sees half a file.
// Throws IoError with the operating system's text.
void write_poni_file(const std::string& path, const PoniParams& p, const std::vector<std::string>& comments);

// Parse a PONI float the way the file grammar reads numbers: optional sign,
// digits with an optional point, optional exponent, or inf/infinity/nan in any
// case. Throws InvalidValue("cannot parse float from empty string") or
// InvalidValue("invalid float literal").
double parse_poni_float(const std::string& text);

}  // namespace velquist::poni
