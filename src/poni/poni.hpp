#pragma once
// The nine PONI parameters of a detector geometry and the PONI text file.
#include <string>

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

// Parse a PONI file. Throws InvalidValue with the bare description of what
// went wrong (operating system text, "invalid float literal", ...); callers
// put their own prefix in front.
PoniParams read_poni_file(const std::string& path);

// Parse a PONI float the way the file grammar reads numbers: optional sign,
// digits with an optional point, optional exponent, or inf/infinity/nan in any
// case. Throws InvalidValue("cannot parse float from empty string") or
// InvalidValue("invalid float literal").
double parse_poni_float(const std::string& text);

}  // namespace velquist::poni
