#pragma once
// One registration function per area; module.cpp calls them in the order of
// the module's public tables.
#include "python/common.hpp"

namespace velquist::python {

void register_pool_functions(py::module_& m);  // pool_num_threads, set_pool_threads
void register_integrator(py::module_& m);      // Integrator
void register_integration_result(py::module_& m);  // IntegrationResult

}  // namespace velquist::python
