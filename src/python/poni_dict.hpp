#pragma once
// The dictionary form of PONI parameters, both ways.
#include "poni/poni.hpp"
#include "python/common.hpp"

namespace velquist::python {

// Nine keys looked up in order; a missing key gives 0.0; a value that is not
// exactly a float goes through the interpreter's float conversion, whose
// error propagates unchanged.
poni::PoniParams poni_from_dict(const py::dict& d);

// A new dict with the nine keys in order pixel1, pixel2, distance, poni1,
// poni2, rot1, rot2, rot3, wavelength.
py::dict poni_to_dict(const poni::PoniParams& p);

}  // namespace velquist::python
