#include "python/integrator.hpp"

namespace velquist::python {

// The integration calls are added here as the engine provides them.
void add_integrate_methods(py::class_<PyIntegrator>& /*cls*/) {}

}  // namespace velquist::python
