#include "integration/integrator_core.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "geometry/geometry.hpp"
#include "integration/corrections.hpp"

namespace velquist::integration {

namespace {

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A geometry that cannot map pixels (no pixel size, the detector at the
// sample) would give every pixel the same angle and a meaningless pattern
// without any error. Construction accepts any values; integrating refuses
// these. A negative pixel size mirrors its axis and is fine.
void check_mappable(const poni::PoniParams& p) {
  const auto pixel = [](const char* name, double v) {
    if (v == 0.0 || !std::isfinite(v)) {
      throw InvalidValue(std::string(name) + " must be non-zero and finite to integrate (got " + number_text(v) +
                         ")");
    }
  };
  pixel("pixel1", p.pixel1);
  pixel("pixel2", p.pixel2);
  if (!(p.distance > 0.0) || !std::isfinite(p.distance)) {
    throw InvalidValue("distance must be positive and finite to integrate (got " + number_text(p.distance) + ")");
  }
}

}  // namespace

IntegratorCore::IntegratorCore(const poni::PoniParams& p) : poni(p) {}

void IntegratorCore::set_unit(RadialUnit unit) {
  if (unit == unit_) return;
  {
    std::lock_guard<std::mutex> rebuilding(rebuild_mutex_);
    // Only an existing 2θ array is converted now; without one the wavelength
    // is checked when the geometry is built. Everything that can fail (the
    // wavelength check, memory for the new array) happens before the write
    // lock, so a refusal keeps the previous unit and a healthy lock.
    std::optional<std::vector<double>> radial = with_geometry([&](const GeometryState& g) {
      std::optional<std::vector<double>> out;
      if (!g.tth.empty()) out = radial_from_2theta(g.tth, unit, poni.wavelength);
      return out;
    });
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    if (radial) geometry_.radial = std::move(*radial);
    unit_ = unit;
  }
  invalidate_lut_caches();
}

void IntegratorCore::set_polarization_factor(std::optional<double> factor) {
  std::lock_guard<std::mutex> rebuilding(rebuild_mutex_);
  using Arrays = std::pair<std::vector<double>, CorrectionHandle>;
  std::optional<Arrays> arrays = with_geometry([&](const GeometryState& g) {
    std::optional<Arrays> out;
    if (g.rows == 0 && g.cols == 0) return out;
    std::vector<double> pol = polarization_array(g.tth, g.chi, factor);
    auto correction = std::make_shared<const std::vector<double>>(correction_array(pol, g.solid_angle));
    out.emplace(std::move(pol), std::move(correction));
    return out;
  });
  core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
  polarization_factor = factor;
  if (arrays) {
    geometry_.polarization = std::move(arrays->first);
    geometry_.correction = std::move(arrays->second);
  }
}

void IntegratorCore::ensure_geometry(std::size_t rows, std::size_t cols) {
  const auto current = [&] {
    auto guard = geometry_lock_.read();
    return geometry_.rows == rows && geometry_.cols == cols && geometry_.correction;
  };
  if (current()) return;
  // Refused before anything is locked or stored: the next call starts over.
  check_mappable(poni);
  check_wavelength(unit_, poni.wavelength);
  {
    // One rebuild at a time: threads that meet a new shape together wait here
    // for the first one instead of each computing the arrays again.
    std::lock_guard<std::mutex> rebuilding(rebuild_mutex_);
    if (!current()) {
      // Computed before the write lock, while readers still use the old
      // arrays: a failure here (out of memory for a huge frame) leaves the
      // stored state and the lock as they were, and the next frame works.
      geometry::PixelAngles angles = geometry::pixel_centre_angles(poni, rows, cols);
      std::vector<double> radial = radial_from_2theta(angles.tth, unit_, poni.wavelength);
      std::vector<double> pol = polarization_array(angles.tth, angles.chi, polarization_factor);
      auto correction =
          std::make_shared<const std::vector<double>>(correction_array(pol, angles.solid_angle));
      core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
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
