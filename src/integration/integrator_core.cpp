#include "integration/integrator_core.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/error.hpp"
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

// The pixels whose radial value is NaN, as a mask; null when there are none.
std::shared_ptr<const mask::Mask> unmapped_pixels(const std::vector<double>& radial, std::size_t rows,
                                                  std::size_t cols) {
  std::vector<std::uint8_t> bytes(radial.size());
  bool any = false;
  for (std::size_t p = 0; p < radial.size(); ++p) {
    bytes[p] = std::isnan(radial[p]) ? 1 : 0;
    any = any || bytes[p] != 0;
  }
  if (!any) return nullptr;
  return std::make_shared<const mask::Mask>(mask::mask_from_bytes(std::move(bytes), rows, cols));
}

}  // namespace

IntegratorCore::IntegratorCore(const poni::PoniParams& p) : poni(p) {}

std::pair<std::size_t, std::size_t> IntegratorCore::stored_shape() {
  auto guard = geometry_lock_.read();
  return {geometry_.rows, geometry_.cols};
}

void IntegratorCore::set_unit(RadialUnit unit) {
  if (unit == unit_) return;
  {
    std::lock_guard<std::mutex> rebuilding(rebuild_mutex_);
    // The shape changes only under the rebuild mutex, which we hold, so the
    // new radial array is computed without the geometry lock. Without a
    // geometry nothing is converted now; the wavelength is then checked when
    // the geometry is built. Everything that can fail (the wavelength check,
    // memory for the new array) happens before the write lock, so a refusal
    // keeps the previous unit and a healthy lock.
    const auto [rows, cols] = stored_shape();
    std::optional<std::vector<double>> radial;
    std::shared_ptr<const mask::Mask> unmapped;
    if (rows * cols != 0) {
      check_wavelength(unit, poni.wavelength);
      radial.emplace(rows * cols);
      pixel_centre_arrays(poni, rows, cols, unit, std::nullopt, radial->data(), nullptr);
      unmapped = unmapped_pixels(*radial, rows, cols);
    }
    core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
    if (radial) {
      geometry_.radial = std::move(*radial);
      geometry_.unmapped = std::move(unmapped);
    }
    unit_ = unit;
  }
  invalidate_lut_caches();
}

void IntegratorCore::set_polarization_factor(std::optional<double> factor) {
  std::lock_guard<std::mutex> rebuilding(rebuild_mutex_);
  // As in set_unit: computed before the write lock, without the read lock.
  const auto [rows, cols] = stored_shape();
  CorrectionHandle correction;
  if (rows != 0 || cols != 0) {
    auto c = std::make_shared<std::vector<double>>(rows * cols);
    pixel_centre_arrays(poni, rows, cols, unit_, factor, nullptr, c->data());
    correction = std::move(c);
  }
  core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
  polarization_factor = factor;
  if (correction) geometry_.correction = std::move(correction);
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
      std::vector<double> radial(rows * cols);
      auto correction = std::make_shared<std::vector<double>>(rows * cols);
      pixel_centre_arrays(poni, rows, cols, unit_, polarization_factor, radial.data(), correction->data());
      auto unmapped = unmapped_pixels(radial, rows, cols);
      core::PoisonableRwLock::WriteGuard guard(geometry_lock_);
      geometry_.radial = std::move(radial);
      geometry_.unmapped = std::move(unmapped);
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

std::shared_ptr<const mask::Mask> IntegratorCore::pass_mask(const std::shared_ptr<const mask::Mask>& user,
                                                            const std::shared_ptr<const mask::Mask>& unmapped) {
  if (!unmapped) return user;
  std::lock_guard<std::mutex> lock(combined_mutex_);
  if (combined_.combined && combined_.user == user && combined_.unmapped == unmapped) return combined_.combined;
  std::shared_ptr<const mask::Mask> combined = unmapped;
  if (user) {
    mask::Mask m = *user;
    for (std::size_t p = 0; p < m.values.size(); ++p) m.values[p] |= unmapped->values[p];
    combined = std::make_shared<const mask::Mask>(std::move(m));
  }
  combined_ = {user, unmapped, combined};
  return combined;
}

FlatFolded IntegratorCore::fold_flat(const CorrectionHandle& correction,
                                     const std::shared_ptr<const mask::Mask>& unmapped,
                                     const std::shared_ptr<const PixelArray>& flat) {
  std::lock_guard<std::mutex> lock(fold_mutex_);
  if (fold_.folded.correction && fold_.correction == correction && fold_.unmapped == unmapped &&
      fold_.flat == flat) {
    return fold_.folded;
  }
  const std::vector<double>& c = *correction;
  const std::vector<double>& F = flat->values;
  const std::size_t n = c.size();
  std::vector<double> folded(n);
  mask::Mask excluded;
  excluded.rows = flat->rows;
  excluded.cols = flat->cols;
  excluded.values.assign(n, 0);
  bool any = false;
  for (std::size_t p = 0; p < n; ++p) {
    // A pixel whose efficiency is not a positive number has measured
    // nothing usable: it is left out like a masked pixel.
    const bool usable = F[p] > 0.0 && std::isfinite(F[p]);
    folded[p] = usable ? c[p] * F[p] : 0.0;
    excluded.values[p] = static_cast<std::uint8_t>((!usable) | (unmapped ? unmapped->values[p] != 0 : false));
    any = any || excluded.values[p] != 0;
  }
  FlatFolded out{std::make_shared<const std::vector<double>>(std::move(folded)),
                 any ? std::make_shared<const mask::Mask>(std::move(excluded)) : nullptr};
  fold_ = {correction, unmapped, flat, out};
  return out;
}

void IntegratorCore::invalidate_lut_caches() {
  lut_1d_.clear();
  lut_2d_.clear();
}

}  // namespace velquist::integration
