#include "integration/integrator_core.hpp"

#include "geometry/geometry.hpp"
#include "integration/corrections.hpp"

namespace velquist::integration {

IntegratorCore::IntegratorCore(const poni::PoniParams& p) : poni(p) {}

void IntegratorCore::set_unit(RadialUnit unit) {
  if (unit == unit_) return;
  {
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    if (!geometry_.tth.empty()) {
      // Converted before anything is stored: a refused wavelength leaves the
      // previous unit and radial array in force.
      geometry_.radial = radial_from_2theta(geometry_.tth, unit, poni.wavelength);
    }
    unit_ = unit;
  }
  invalidate_lut_caches();
}

void IntegratorCore::set_polarization_factor(std::optional<double> factor) {
  polarization_factor = factor;
  recompute_corrections();
}

void IntegratorCore::recompute_corrections() {
  core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
  if (geometry_.rows == 0 && geometry_.cols == 0) return;
  geometry_.polarization = polarization_array(geometry_.tth, geometry_.chi, polarization_factor);
  geometry_.correction = std::make_shared<const std::vector<double>>(
      correction_array(geometry_.polarization, geometry_.solid_angle));
}

void IntegratorCore::ensure_geometry(std::size_t rows, std::size_t cols) {
  {
    auto guard = geometry_lock_.read();
    if (geometry_.rows == rows && geometry_.cols == cols && geometry_.correction) return;
  }
  {
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    if (!(geometry_.rows == rows && geometry_.cols == cols && geometry_.correction)) {
      // Everything is computed into locals first: a refused wavelength must
      // leave no half-built state behind (the next call starts over).
      check_wavelength(unit_, poni.wavelength);
      geometry::PixelAngles angles = geometry::pixel_centre_angles(poni, rows, cols);
      std::vector<double> radial = radial_from_2theta(angles.tth, unit_, poni.wavelength);
      std::vector<double> pol = polarization_array(angles.tth, angles.chi, polarization_factor);
      auto correction =
          std::make_shared<const std::vector<double>>(correction_array(pol, angles.solid_angle));
      geometry_.tth = std::move(angles.tth);
      geometry_.radial = std::move(radial);
      geometry_.chi = std::move(angles.chi);
      geometry_.solid_angle = std::move(angles.solid_angle);
      geometry_.polarization = std::move(pol);
      geometry_.correction = std::move(correction);
      geometry_.rows = rows;
      geometry_.cols = cols;
      ++geometry_.generation;
    }
  }
  invalidate_lut_caches();
}

CorrectionHandle IntegratorCore::correction_handle() {
  auto guard = geometry_lock_.read();
  return geometry_.correction;
}

void IntegratorCore::invalidate_lut_caches() {
  lut_1d_.clear();
  lut_2d_.clear();
}

}  // namespace velquist::integration
