#include "python/poni_dict.hpp"

namespace velquist::python {

namespace {

struct Field {
  const char* key;
  double poni::PoniParams::*member;
};

constexpr Field kFields[] = {
    {"pixel1", &poni::PoniParams::pixel1}, {"pixel2", &poni::PoniParams::pixel2},
    {"distance", &poni::PoniParams::distance}, {"poni1", &poni::PoniParams::poni1},
    {"poni2", &poni::PoniParams::poni2}, {"rot1", &poni::PoniParams::rot1},
    {"rot2", &poni::PoniParams::rot2}, {"rot3", &poni::PoniParams::rot3},
    {"wavelength", &poni::PoniParams::wavelength},
};

}  // namespace

poni::PoniParams poni_from_dict(const py::dict& d) {
  poni::PoniParams p;
  for (const Field& f : kFields) {
    py::str key(f.key);
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    double v;
    if (PyFloat_CheckExact(value)) {
      v = PyFloat_AS_DOUBLE(value);
    } else {
      py::object keep = py::reinterpret_borrow<py::object>(value);
      v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    p.*(f.member) = v;
  }
  return p;
}

py::dict poni_to_dict(const poni::PoniParams& p) {
  py::dict d;
  for (const Field& f : kFields) d[f.key] = py::float_(p.*(f.member));
  return d;
}

}  // namespace velquist::python
