#pragma once
// Calibration arguments and results as the layer's binding passes them,
// shared by the calibration binding files (definitions in calibration.cpp).
#include <string>
#include <vector>

#include "calibration/consensus.hpp"
#include "calibration/point.hpp"
#include "calibration/refinement.hpp"
#include "tools_core/common.hpp"

namespace velquist::tools_core {

// An (n, 2) array of (d1, d2) positions; anything else is a ValueError.
std::vector<calibration::Point> points_of(const DoubleArray& pts);

// Parameter names to fix flags; unknown names raise the engine's InvalidValue.
calibration::FixFlags fixed_of(const std::vector<std::string>& names);

// {'sigma', 'correlations', 'n_points', 'n_rings', 'random_rad', 'systematic_rad', 'beam_centre',
// 'beam_sigma', 'beyond_tolerance'} of the parameters `u` holds.
py::dict uncertainty_to_dict(const calibration::Uncertainty& u, const poni::PoniParams& g,
                             const calibration::FixFlags& fixed);

}  // namespace velquist::tools_core
