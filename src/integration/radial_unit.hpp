#pragma once
// The integrator's radial unit is the geometry's.
#include "geometry/radial_unit.hpp"

namespace velquist::integration {

using geometry::check_wavelength;
using geometry::is_q_unit;
using geometry::parse_radial_unit;
using geometry::radial_from_2theta;
using geometry::RadialUnit;
using geometry::unit_name;

}  // namespace velquist::integration
