#pragma once
// One registration function per area, one area per file; module.cpp calls
// them all.
#include "tools_core/common.hpp"

namespace velquist::tools_core {

// Core errors → Python exceptions (errors.cpp), registered first.
void register_errors(py::module_& m);

void register_units(py::module_& m);      // radial unit table
void register_detectors(py::module_& m);  // detector families and pixel sizes
void register_poni(py::module_& m);       // PONI files
void register_positions(py::module_& m);  // 2θ, χ and radial positions of pixels
void register_integration(py::module_& m);  // integrators: ranges for every method, counts, lists of frames
void register_calibration(py::module_& m);  // calibrant rings from crystal lattices
void register_calibration_rings(py::module_& m);  // ring positions, refinement on them, confidence
void register_calibration_arcs(py::module_& m);  // the first geometry of a calibrant frame, arcs included
void register_corrections(py::module_& m);  // dark stacks
void register_formats(py::module_& m);  // detector file encodings the engine decodes

}  // namespace velquist::tools_core
