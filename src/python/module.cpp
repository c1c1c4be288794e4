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
  register_refine(m);
  register_find_peaks_massif(m);
  register_ransac_ellipses(m);
  register_identify_rings(m);
  register_find_peaks_image(m);
  register_auto_calibrate(m);
  register_estimate_ring_center(m);

  // Classes.
  register_integrator(m);
  register_multi_integrator(m);
  register_integration_result(m);
  register_batch_result(m);
  register_batch_iterator(m);
  register_calibrant_class(m);
  register_calibration_points_class(m);
  register_calibration_result_class(m);
  register_ellipse_fit_class(m);
  register_ransac_ellipse_result_class(m);
  register_ring_id_result_class(m);
  register_auto_calibrate_result_class(m);

  install_method_descriptors(m);
}
