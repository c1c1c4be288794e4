/*
 * Converts 2θ values into the supported radial units and resolves unit names, both through the one
 * constant table below. The table's rows follow the enumeration, so a unit's row is found by its
 * numeric value, and a unit set is a prefix of the table. Parsing lower-cases the name and matches
 * it against each row's aliases. Conversion checks wavelength and distance first, then works
 * element by element in parallel blocks, writing NaN where a unit has no value.
 */
#include "geometry/radial_unit.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"

namespace velquist::geometry {

namespace {

// Rows must stay in enumeration order: radial_unit_info indexes this array by the enum value, and
// the Module set is a prefix of it.
constexpr RadialUnitInfo kUnits[] = {
    {RadialUnit::TwoThetaRad, "2th_rad", {"2th_rad", "tth_rad", "2theta_rad"}, "rad", "2theta", "2θ"},
    {RadialUnit::TwoThetaDeg, "2th_deg", {"2th_deg", "tth_deg", "2theta_deg"}, "deg", "2theta", "2θ"},
    {RadialUnit::QInvAngstrom, "q_A^-1", {"q_a^-1", "q_a", "q_angstrom"}, "1/angstrom", "q", "q"},
    {RadialUnit::QInvNm, "q_nm^-1", {"q_nm^-1", "q_nm", nullptr}, "1/nm", "q", "q"},
    {RadialUnit::DSpacingAngstrom, "d_A", {"d_a", "d_angstrom", nullptr}, "angstrom", "d", "d"},
    {RadialUnit::RadiusMm, "r_mm", {"r_mm", nullptr, nullptr}, "mm", "r", "r"},
};
// The Module set is the first four rows: 2θ in rad and deg, q in 1/Å and 1/nm.
constexpr std::size_t kModuleUnits = 4;

}  // namespace

std::span<const RadialUnitInfo> radial_unit_table(UnitSet set) {
  // For Module this keeps four rows; for All it keeps all six.
  return std::span<const RadialUnitInfo>(kUnits).first(set == UnitSet::Module ? kModuleUnits : std::size(kUnits));
}

const RadialUnitInfo& radial_unit_info(RadialUnit unit) {
  return kUnits[static_cast<std::size_t>(unit)];
}

RadialUnit parse_radial_unit(const std::optional<std::string>& name, UnitSet set) {
  // No name at all selects the default rather than an error.
  if (!name) return RadialUnit::TwoThetaRad;
  const std::string n = core::lower_case(*name);
  std::string valid;
  for (const RadialUnitInfo& info : radial_unit_table(set)) {
    for (const char* alias : info.aliases) {
      // Null alias slots are skipped. Aliases are stored lower-cased, so "Q_A^-1" becomes "q_a^-1"
      // and selects QInvAngstrom.
      if (alias && n == alias) return info.unit;
    }
    // The list of valid names is built while searching and is only used if nothing matches. It
    // holds canonical names of the searched set only, so "d_A" under Module fails and lists
    // "2th_rad, 2th_deg, q_A^-1, q_nm^-1".
    valid += valid.empty() ? "" : ", ";
    valid += info.name;
  }
  // The message shows the lower-cased form of the name that was given.
  throw InvalidValue("Unknown radial unit: " + n + ". Valid options: " + valid);
}

const char* unit_name(RadialUnit unit) { return radial_unit_info(unit).name; }

bool is_q_unit(RadialUnit unit) {
  return unit == RadialUnit::QInvAngstrom || unit == RadialUnit::QInvNm;
}

bool needs_wavelength(RadialUnit unit) { return is_q_unit(unit) || unit == RadialUnit::DSpacingAngstrom; }

void check_wavelength(RadialUnit unit, double wavelength_m) {
  if (needs_wavelength(unit) && !(wavelength_m > 0.0)) {
    throw InvalidValue(is_q_unit(unit) ? "Wavelength must be positive for q conversion"
                                       : "Wavelength must be positive for d-spacing");
  }
}

void radial_from_2theta(const double* tth, std::size_t n, RadialUnit unit, double wavelength_m,
                        double distance_m, double* out) {
  check_wavelength(unit, wavelength_m);
  constexpr double kDegPerRad = 57.29577951308232;  // 180/π
  constexpr double kFourPi = 12.566370614359172;
  switch (unit) {
    case RadialUnit::TwoThetaRad:
      // Plain copies and multiplies use blocks of 32768 elements; the trigonometric cases below
      // use 8192.
      core::parallel_for_blocks(n, 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = tth[i];
      });
      return;
    case RadialUnit::TwoThetaDeg:
      core::parallel_for_blocks(n, 1 << 15, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = tth[i] * kDegPerRad;
      });
      return;
    case RadialUnit::QInvAngstrom:
    case RadialUnit::QInvNm: {
      // q = 4π sin(θ) / λ with λ scaled from metres to Å or nm.
      const double scale = unit == RadialUnit::QInvAngstrom ? 1e10 : 1e9;
      // Example: λ = 1e-10 m in 1/Å gives c = 4π, so 2θ = π/2 maps to sin(π/4)·4π ≈ 8.886.
      const double c = kFourPi / (wavelength_m * scale);
      core::parallel_for_blocks(n, 1 << 13, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = std::sin(tth[i] * 0.5) * c;
      });
      return;
    }
    case RadialUnit::DSpacingAngstrom: {
      // d = λ / (2 sin θ), λ in Å. At 2θ = 0 there is no d (the direct
      // beam): NaN, not +inf, so that such a pixel reaches no bin and no
      // axis extent.
      const double lambda = wavelength_m * 1e10;
      core::parallel_for_blocks(n, 1 << 13, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const double s = std::sin(tth[i] * 0.5);
          // The test is false for s = 0 and also for a NaN input, so both give NaN.
          out[i] = s > 0.0 ? lambda / (2.0 * s) : std::numeric_limits<double>::quiet_NaN();
        }
      });
      return;
    }
    case RadialUnit::RadiusMm: {
      // r = distance · tan 2θ in mm, the distance from the beam centre on a
      // detector normal to the beam; beyond 90° the tangent no longer is one.
      if (!(distance_m > 0.0)) throw InvalidValue("Distance must be positive for r_mm");
      const double mm = distance_m * 1e3;
      constexpr double kHalfPi = 1.5707963267948966;
      core::parallel_for_blocks(n, 1 << 13, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          // A NaN 2θ fails the comparison and yields NaN.
          out[i] = tth[i] < kHalfPi ? mm * std::tan(tth[i]) : std::numeric_limits<double>::quiet_NaN();
        }
      });
      return;
    }
  }
}

std::vector<double> radial_from_2theta(const std::vector<double>& tth, RadialUnit unit,
                                       double wavelength_m, double distance_m) {
  // Checking here throws before the output vector is allocated; the buffer overload repeats the
  // check.
  check_wavelength(unit, wavelength_m);
  std::vector<double> out(tth.size());
  radial_from_2theta(tth.data(), tth.size(), unit, wavelength_m, distance_m, out.data());
  return out;
}

}  // namespace velquist::geometry
