#include "integration/integrator_core.hpp"

#include "core/stop.hpp"
#include "geometry/geometry.hpp"
#include "integration/corrections.hpp"

namespace velquist::integration {

IntegratorCore::IntegratorCore(const poni::PoniParams& p) : poni(p) {}

void IntegratorCore::set_unit(RadialUnit unit) {
  if (unit == unit_) return;
  // Only an existing 2θ array is converted now; without one the wavelength is
  // checked when the geometry is built. Refuse before taking the write lock
  // (an exception inside it poisons it): the previous unit stays in force.
  const bool has_geometry = with_geometry([](const GeometryState& g) { return !g.tth.empty(); });
  if (has_geometry) check_wavelength(unit, poni.wavelength);
  {
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    if (!geometry_.tth.empty()) {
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
  // Refused before anything is locked or stored: the next call starts over.
  check_wavelength(unit_, poni.wavelength);
  {
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    // Not stoppable: leaving the write lock by an exception poisons it.
    const core::StopScope unstoppable(nullptr);
    if (!(geometry_.rows == rows && geometry_.cols == cols && geometry_.correction)) {
      // Computed into locals, stored together at the end.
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
