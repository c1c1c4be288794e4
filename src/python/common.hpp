#pragma once
// Shared binding header: every binding file includes this one, so all of
// them see the same pybind11 configuration.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
