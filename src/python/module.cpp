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
  // refine is registered here.
  register_find_peaks_massif(m);
  register_ransac_ellipses(m);
  register_identify_rings(m);
  register_find_peaks_image(m);
  // auto_calibrate is registered here.
  register_estimate_ring_center(m);

  // Classes.
  register_integrator(m);
  // MultiIntegrator is registered between these two.
  register_integration_result(m);
  // BatchResult and BatchIterator are registered here.
  register_calibrant_class(m);
  // CalibrationPoints and CalibrationResult are registered here.
  register_ellipse_fit_class(m);
  register_ransac_ellipse_result_class(m);
  register_ring_id_result_class(m);
  // AutoCalibrateResult is registered here.

  install_method_descriptors(m);
}
