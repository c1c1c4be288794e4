#pragma once
// One registration function per area; module.cpp calls them in the order of
// the module's public tables.
#include "python/common.hpp"

namespace velquist::python {

void register_pool_functions(py::module_& m);  // pool_num_threads, set_pool_threads
void register_integrator(py::module_& m);      // Integrator

// Last step of the module's initialisation: turns every method whose
// docstring starts with "name($self" into a real method descriptor.
void install_method_descriptors(py::module_& m);
void register_integration_result(py::module_& m);  // IntegrationResult

// Batch and multi-detector classes.
void register_multi_integrator(py::module_& m);  // MultiIntegrator
void register_batch_result(py::module_& m);      // BatchResult
void register_batch_iterator(py::module_& m);    // BatchIterator

// Calibration building blocks (calibration_basic.cpp), one per module item.
void register_find_peaks_massif(py::module_& m);
void register_ransac_ellipses(py::module_& m);
void register_identify_rings(py::module_& m);
void register_find_peaks_image(py::module_& m);
void register_estimate_ring_center(py::module_& m);
void register_calibrant_class(py::module_& m);
void register_ellipse_fit_class(py::module_& m);
void register_ransac_ellipse_result_class(py::module_& m);
void register_ring_id_result_class(py::module_& m);

// Refinement and auto-calibration (calibration_refine.cpp).
void register_refine(py::module_& m);
void register_auto_calibrate(py::module_& m);
void register_calibration_points_class(py::module_& m);
void register_calibration_result_class(py::module_& m);
void register_auto_calibrate_result_class(py::module_& m);

}  // namespace velquist::python
