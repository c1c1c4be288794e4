#pragma once
// IntegrationResult: the Python result of every integration (single calls,
// batches, multi-detector merges). Immutable; every attribute read builds a
// new Python list, arrays() hands out read-only views of the stored values.
#include <cstddef>
#include <optional>
#include <vector>

#include "integration/results.hpp"
#include "python/common.hpp"

namespace velquist::python {

struct PyIntegrationResult {
  std::optional<std::size_t> n_radial;
  std::optional<std::size_t> n_azimuthal;
  std::vector<double> intensity;
  std::optional<std::vector<double>> radial;
  std::optional<std::vector<double>> azimuthal;
  std::optional<std::vector<double>> errors;
  std::optional<std::vector<double>> azimuthal_std;
  // Bin centres of a 2-D result (Result2d::radial / azimuthal), reachable
  // only through arrays(): the `radial` and `azimuthal` attributes of a cake
  // stay None.
  std::vector<double> cake_radial;
  std::vector<double> cake_azimuthal;
};

PyIntegrationResult result_1d(integration::Result1d&& r);
PyIntegrationResult result_2d(integration::Result2d&& r, std::size_t n_radial, std::size_t n_azimuthal);

// "IntegrationResult(1D, 1000 points, with errors)".
std::string result_repr(const PyIntegrationResult& r);

void register_integration_result(py::module_& m);
// IntegrationResult.arrays (result_arrays.cpp).
void add_arrays_method(py::class_<PyIntegrationResult>& cls);

}  // namespace velquist::python
