// velquist_tools._core: the engine as the workflow layer uses it, beside the
// `velquist` module whose surface is frozen. Built from the same core library.
#include "tools_core/registration.hpp"

PYBIND11_MODULE(_core, m) {
  using namespace velquist::tools_core;
  m.doc() = "The velquist engine for the workflow layer (velquist_tools); no stable interface.";
  register_errors(m);
  register_units(m);
  register_detectors(m);
  register_poni(m);
  register_positions(m);
  register_integration(m);
  register_calibration(m);
  register_calibration_rings(m);
  register_calibration_arcs(m);
  register_corrections(m);
  register_formats(m);
}
