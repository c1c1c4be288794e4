#pragma once
// The Python Integrator (internal type PyIntegrator): one shared
// IntegratorCore, bound to the Python thread that created it.
#include <memory>

#include "integration/integrator_handle.hpp"
#include "python/access.hpp"
#include "python/common.hpp"

namespace velquist::python {

class PyIntegrator {
 public:
  explicit PyIntegrator(integration::IntegratorHandle handle) : handle_(std::move(handle)) {}

  // The core for integrations (shared access).
  const std::shared_ptr<integration::IntegratorCore>& core() const { return handle_.core(); }

  // Settings change through the handle, which refuses while the core is
  // shared with batch threads or multi-detector integrators.
  integration::IntegratorHandle& handle() { return handle_; }

  ObjectAccess access{"PyIntegrator"};

 private:
  integration::IntegratorHandle handle_;
};

// Adds integrate1d/integrate2d (and the batch methods) to the class.
void add_integrate_methods(py::class_<PyIntegrator>& cls);

}  // namespace velquist::python
