#pragma once
// Units of the radial axis: 2θ in radians or degrees, q in 1/Å or 1/nm.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::geometry {

enum class RadialUnit : std::uint8_t { TwoThetaRad = 0, TwoThetaDeg = 1, QInvAngstrom = 2, QInvNm = 3 };

// One row of the unit table: every name the unit is selected by and how
// result files label its axis. Parsing, reporting and every writer read this
// one table, so a name accepted anywhere is accepted everywhere.
struct RadialUnitInfo {
  RadialUnit unit;
  const char* name;                    // canonical name, as get_unit reports it
  std::array<const char*, 3> aliases;  // lower-cased names accepted, the canonical one first; empty slots null
  const char* nexus_units;             // NeXus `units` attribute of the axis
  const char* axis_name;               // "2theta" or "q"
};

// The four units, in enumeration order.
std::span<const RadialUnitInfo> radial_unit_table();
const RadialUnitInfo& radial_unit_info(RadialUnit unit);

// Parse a unit name (matched lower-cased); nullopt means the default 2th_rad.
// Throws InvalidValue "Unknown radial unit: <name>. Valid options: ...".
RadialUnit parse_radial_unit(const std::optional<std::string>& name);

// Canonical name: "2th_rad", "2th_deg", "q_A^-1" or "q_nm^-1".
const char* unit_name(RadialUnit unit);

bool is_q_unit(RadialUnit unit);

// Throws InvalidValue "Wavelength must be positive for q conversion" when a q
// unit is asked for with a wavelength that is not > 0 (NaN included).
void check_wavelength(RadialUnit unit, double wavelength_m);

// Element-wise conversion of 2θ (radians) into `unit`; wavelength in metres.
// The wavelength is checked before any element, also for empty input.
std::vector<double> radial_from_2theta(const std::vector<double>& tth, RadialUnit unit,
                                       double wavelength_m);

// Same, into a caller-provided buffer of tth.size() elements.
void radial_from_2theta(const double* tth, std::size_t n, RadialUnit unit, double wavelength_m,
                        double* out);

}  // namespace velquist::geometry
