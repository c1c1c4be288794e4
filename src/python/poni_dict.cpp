/*
 * Converts PONI parameters between a Python dict and poni::PoniParams by walking kPoniFields,
 * whose entries pair a dict key with a member pointer.
 */
#include "python/poni_dict.hpp"

namespace velquist::python {

poni::PoniParams poni_from_dict(const py::dict& d) {
  poni::PoniParams p;
  for (const poni::PoniField& f : poni::kPoniFields) {
    py::str key(f.dict_key);
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    double v;
    if (PyFloat_CheckExact(value)) {
      v = PyFloat_AS_DOUBLE(value);
    } else {
      // The dict only lends `value`, and float conversion may run Python code, so this reference
      // keeps it alive meanwhile.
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
  for (const poni::PoniField& f : poni::kPoniFields) d[f.dict_key] = py::float_(p.*(f.member));
  return d;
}

}  // namespace velquist::python
