#pragma once
// The owner's view of an integrator core: the only way settings change.
//
// Batch threads and multi-detector integrators hold further references to
// the same core while they run; settings must not change under them, so every
// setter first requires that this handle is the core's sole holder.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "integration/integrator_core.hpp"

namespace velquist::integration {

struct IntegratorSettings {
  std::optional<std::string> method;  // nullopt = "pixel_split"
  std::optional<double> polarization_factor;
  std::optional<std::size_t> n_ss;
  std::optional<std::string> unit;    // nullopt = "2th_rad"
  std::optional<std::pair<double, double>> radial_range;
  geometry::UnitSet units = geometry::UnitSet::Module;  // the unit names `unit` may take
};

class IntegratorHandle {
 public:
  // Method before unit: a bad method name is reported before a bad unit name.
  IntegratorHandle(const poni::PoniParams& poni, const IntegratorSettings& settings);

  const std::shared_ptr<IntegratorCore>& core() const { return core_; }

  // Each setter: in-use check first (even before the value is validated),
  // then parse, then apply. A failing setter changes nothing.
  void set_method(const std::string& name, std::optional<std::size_t> n_ss);
  void set_polarization_factor(std::optional<double> factor);
  void set_unit(const std::string& name);
  void set_mask(std::shared_ptr<const mask::Mask> mask);  // nullptr removes it
  void clear_mask() { set_mask(nullptr); }

  // Throws InvalidValue "Integrator is in use by a batch operation" unless
  // this handle is the core's only holder.
  IntegratorCore& exclusive_core();

 private:
  std::shared_ptr<IntegratorCore> core_;
};

}  // namespace velquist::integration
