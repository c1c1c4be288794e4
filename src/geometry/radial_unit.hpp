#pragma once
// Units of the radial axis: 2θ in radians or degrees, q in 1/Å or 1/nm, the
// d-spacing in Å and the distance from the beam centre on the detector in mm.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::geometry {

enum class RadialUnit : std::uint8_t {
  TwoThetaRad = 0,
  TwoThetaDeg = 1,
  QInvAngstrom = 2,
  QInvNm = 3,
  DSpacingAngstrom = 4,  // λ / (2 sin θ); undefined (NaN) at 2θ = 0
  RadiusMm = 5,          // distance · tan 2θ; undefined (NaN) from 2θ = 90°
};

// Which units a caller accepts: the velquist module keeps its first four;
// the workflow layer's binding takes them all.
enum class UnitSet : std::uint8_t { Module, All };

// One row of the unit table: every name the unit is selected by and how
// result files label its axis. Parsing, reporting and every writer read this
// one table, so a name accepted anywhere is accepted everywhere.
struct RadialUnitInfo {
  RadialUnit unit;
  const char* name;                    // canonical name, as get_unit reports it
  std::array<const char*, 3> aliases;  // lower-cased names accepted, the canonical one first; empty slots null
  const char* nexus_units;             // NeXus `units` attribute of the axis
  const char* axis_name;               // "2theta", "q", "d" or "r"
  const char* symbol;                  // the axis in pictures, UTF-8: "2θ", "q", "d" or "r"
};

// The units of a set, in enumeration order.
std::span<const RadialUnitInfo> radial_unit_table(UnitSet set = UnitSet::All);
const RadialUnitInfo& radial_unit_info(RadialUnit unit);

// Parse a unit name of `set` (matched lower-cased); nullopt means the default
// 2th_rad. Throws InvalidValue "Unknown radial unit: <name>. Valid options: ..."
// listing the units of `set`.
RadialUnit parse_radial_unit(const std::optional<std::string>& name, UnitSet set = UnitSet::Module);

// Canonical name: "2th_rad", "2th_deg", "q_A^-1", "q_nm^-1", "d_A" or "r_mm".
const char* unit_name(RadialUnit unit);

bool is_q_unit(RadialUnit unit);

// Whether the unit needs the wavelength: q and the d-spacing.
bool needs_wavelength(RadialUnit unit);

// Throws InvalidValue "Wavelength must be positive for q conversion" (or "for
// d-spacing") when such a unit is asked for with a wavelength that is not > 0
// (NaN included).
void check_wavelength(RadialUnit unit, double wavelength_m);

// Element-wise conversion of 2θ (radians) into `unit`; wavelength and
// distance (sample to detector plane, for r_mm) in metres. Where the unit is
// undefined (d at 2θ = 0, r at 2θ ≥ 90°) the value is NaN: such pixels belong
// to no bin. The wavelength (and for r_mm the distance: "Distance must be
// positive for r_mm") is checked before any element, also for empty input.
std::vector<double> radial_from_2theta(const std::vector<double>& tth, RadialUnit unit,
                                       double wavelength_m, double distance_m);

// Same, into a caller-provided buffer of tth.size() elements.
void radial_from_2theta(const double* tth, std::size_t n, RadialUnit unit, double wavelength_m,
                        double distance_m, double* out);

}  // namespace velquist::geometry
