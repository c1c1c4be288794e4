#pragma once
// The Python Integrator (internal type PyIntegrator): one shared
// IntegratorCore, bound to the Python thread that created it.
#include <memory>

#include "integration/integrator_core.hpp"
#include "python/access.hpp"
#include "python/common.hpp"

namespace velquist::python {

class PyIntegrator {
 public:
  explicit PyIntegrator(std::shared_ptr<integration::IntegratorCore> core)
      : core_(std::move(core)) {}

  // The core for integrations (shared access).
  const std::shared_ptr<integration::IntegratorCore>& core() const { return core_; }

  // The core for a setter: only while this object is its sole holder. Batch
  // threads and MultiIntegrators keep their own references while they run.
  integration::IntegratorCore& core_for_change();

  ObjectAccess access{"PyIntegrator"};

 private:
  std::shared_ptr<integration::IntegratorCore> core_;
};

// Adds integrate1d/integrate2d (and the batch methods) to the class.
void add_integrate_methods(py::class_<PyIntegrator>& cls);

}  // namespace velquist::python
