// Module entry: registers the module functions, then the classes, in the
// order users see them listed.
#include "python/common.hpp"
#include "python/errors.hpp"
#include "python/registration.hpp"

PYBIND11_MODULE(velquist, m) {
  using namespace velquist::python;
  // Docstrings carry their own text signatures ("name(args)\n--\n\n...").
  py::options options;
  options.disable_function_signatures();
  m.doc() = "";
  register_error_translation();

  // Functions.
  register_pool_functions(m);

  // Classes.
  register_integrator(m);
  // MultiIntegrator is registered between these two.
  register_integration_result(m);
}
