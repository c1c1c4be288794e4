#pragma once
// Calibrants: reference powders given by their lattice spacings, and the
// Bragg rule that turns a spacing into a ring angle.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::calibration {

// Scattering angle 2θ (radians) of a ring of spacing d (Å) at wavelength λ
// (metres): 2·asin(λ·1e10 / (2d)), or nothing outside the Bragg range
// (|x| > 1, or x not a number).
std::optional<double> ring_two_theta(double wavelength_m, double d_angstrom);

// Immutable list of d-spacings (Å), largest first; ring k is entry k.
class Calibrant {
 public:
  // Read a d-spacing (.D) file: one spacing per line, '#' comments, extra
  // columns ignored, zero/negative/NaN values skipped. Throws IoError with
  // "I/O error: ...", "could not parse d-spacing on line N: \"...\"" or
  // "no d-spacing entries found in file".
  static Calibrant from_file(const std::string& path);

  // Keep every given value (no check, nothing dropped), sorted descending.
  static Calibrant from_d_spacings(std::string name, std::vector<double> d_spacings);

  const std::string& name() const { return name_; }
  const std::vector<double>& d_spacings() const { return d_spacings_; }
  std::size_t n_rings() const { return d_spacings_.size(); }

  // 2θ of every ring in ring order (nothing for rings outside the Bragg range).
  std::vector<std::optional<double>> two_theta_rad(double wavelength_m) const;

  // "Calibrant(name=\"LaB6\", n_rings=12)".
  std::string repr() const;

 private:
  Calibrant(std::string name, std::vector<double> d_spacings);

  std::string name_;
  std::vector<double> d_spacings_;
};

// Descending stable sort of d-spacings; NaN values go last, in input order.
void sort_descending(std::vector<double>& values);

// The calibrant's display name for a file path: the last path component
// without its last extension, or "calibrant" when there is no file name.
std::string calibrant_name_from_path(std::string_view path);

// Text between double quotes with backslash escapes for the quote, the
// backslash and control or non-printable characters (as error messages and
// reprs show names and file lines).
std::string quoted_text(std::string_view text);

}  // namespace velquist::calibration
