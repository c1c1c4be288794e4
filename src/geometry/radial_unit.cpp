#include "geometry/radial_unit.hpp"

#include <cmath>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"

namespace velquist::geometry {

namespace {

constexpr RadialUnitInfo kUnits[] = {
    {RadialUnit::TwoThetaRad, "2th_rad", {"2th_rad", "tth_rad", "2theta_rad"}, "rad", "2theta"},
    {RadialUnit::TwoThetaDeg, "2th_deg", {"2th_deg", "tth_deg", "2theta_deg"}, "deg", "2theta"},
    {RadialUnit::QInvAngstrom, "q_A^-1", {"q_a^-1", "q_a", "q_angstrom"}, "1/angstrom", "q"},
    {RadialUnit::QInvNm, "q_nm^-1", {"q_nm^-1", "q_nm", nullptr}, "1/nm", "q"},
};

}  // namespace

std::span<const RadialUnitInfo> radial_unit_table() { return kUnits; }

const RadialUnitInfo& radial_unit_info(RadialUnit unit) {
  return kUnits[static_cast<std::size_t>(unit)];
}

RadialUnit parse_radial_unit(const std::optional<std::string>& name) {
  if (!name) return RadialUnit::TwoThetaRad;
  const std::string n = core::lower_case(*name);
  std::string valid;
  for (const RadialUnitInfo& info : kUnits) {
    for (const char* alias : info.aliases) {
      if (alias && n == alias) return info.unit;
    }
    valid += valid.empty() ? "" : ", ";
    valid += info.name;
  }
  throw InvalidValue("Unknown radial unit: " + n + ". Valid options: " + valid);
}

const char* unit_name(RadialUnit unit) { return radial_unit_info(unit).name; }

bool is_q_unit(RadialUnit unit) {
  return unit == RadialUnit::QInvAngstrom || unit == RadialUnit::QInvNm;
}

void check_wavelength(RadialUnit unit, double wavelength_m) {
  if (is_q_unit(unit) && !(wavelength_m > 0.0)) {
    throw InvalidValue("Wavelength must be positive for q conversion");
  }
}

void radial_from_2theta(const double* tth, std::size_t n, RadialUnit unit, double wavelength_m,
                        double* out) {
  check_wavelength(unit, wavelength_m);
  constexpr double kDegPerRad = 57.29577951308232;  // 180/π
  constexpr double kFourPi = 12.566370614359172;
  switch (unit) {
    case RadialUnit::TwoThetaRad:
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
      const double c = kFourPi / (wavelength_m * scale);
      core::parallel_for_blocks(n, 1 << 13, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = std::sin(tth[i] * 0.5) * c;
      });
      return;
    }
  }
}

std::vector<double> radial_from_2theta(const std::vector<double>& tth, RadialUnit unit,
                                       double wavelength_m) {
  check_wavelength(unit, wavelength_m);
  std::vector<double> out(tth.size());
  radial_from_2theta(tth.data(), tth.size(), unit, wavelength_m, out.data());
  return out;
}

}  // namespace velquist::geometry
