/*
 * Gives the owner a handle on a fresh IntegratorCore and makes each setter pass through
 * exclusive_core, which refuses while another holder shares the core. The check comes before any
 * parsing, so a busy core is reported even for a bad name. Parsing comes before any assignment, so
 * a failing setter leaves the core as it was.
 */
#include "integration/integrator_handle.hpp"

#include "core/error.hpp"

namespace velquist::integration {

IntegratorHandle::IntegratorHandle(const poni::PoniParams& poni, const IntegratorSettings& s)
    : core_(std::make_shared<IntegratorCore>(poni)) {
  // A fresh core has no geometry and empty caches: the settings are stored
  // as they are, nothing needs refreshing.
  core_->method = parse_method(s.method, s.n_ss);
  core_->set_unit(parse_radial_unit(s.unit, s.units));
  if (s.polarization_factor) core_->set_polarization_factor(s.polarization_factor);
  core_->radial_range = s.radial_range;
}

IntegratorCore& IntegratorHandle::exclusive_core() {
  // A use_count of 1 means only this handle holds the shared_ptr; each further copy held by a
  // running batch raises it.
  if (core_.use_count() != 1) throw InvalidValue("Integrator is in use by a batch operation");
  return *core_;
}

void IntegratorHandle::set_method(const std::string& name, std::optional<std::size_t> n_ss) {
  IntegratorCore& core = exclusive_core();
  core.method = parse_method(name, n_ss);
}

void IntegratorHandle::set_polarization_factor(std::optional<double> factor) {
  exclusive_core().set_polarization_factor(factor);
}

void IntegratorHandle::set_unit(const std::string& name) {
  IntegratorCore& core = exclusive_core();
  core.set_unit(parse_radial_unit(name));
}

void IntegratorHandle::set_mask(std::shared_ptr<const mask::Mask> mask) {
  exclusive_core().mask = std::move(mask);
}

}  // namespace velquist::integration
