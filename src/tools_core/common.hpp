#pragma once
// Shared header of the workflow layer's engine binding (velquist_tools._core):
// every binding file includes this one, so all of them see the same pybind11
// configuration and type casters. Unlike the `velquist` module this binding
// has no frozen surface: plain casters, snake_case keywords, NumPy in and out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "poni/poni.hpp"

namespace py = pybind11;

namespace velquist::tools_core {

// Any real array, any strides: converted once to a C-ordered float64 array
// (no copy when it already is one).
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A NumPy array of `shape` that owns `values` (moved, not copied).
inline py::array_t<double> to_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<double>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(std::move(shape), owned->data(), free_when_done);
}

// A file path as the operating system takes it: a NUL byte would end it
// early and name another file, so it is refused.
inline const std::string& checked_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte in path");
  return path;
}

// PONI dictionaries (the nine keys of velquist's dictionary form; a missing
// key is 0.0, other keys are ignored) to and from PoniParams (poni.cpp).
poni::PoniParams poni_from_dict(const py::dict& d);
py::dict poni_to_dict(const poni::PoniParams& p);

}  // namespace velquist::tools_core
