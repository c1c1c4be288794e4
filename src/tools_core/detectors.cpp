// Detector families and their pixel sizes: the table PONI files' `Detector:`
// lines are read with.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "poni/detectors.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

// Exposes the engine's detector-family table to Python as (prefix, pixel_m) pairs in the table's
// own order, plus a name-to-pixel-size lookup whose empty optional arrives as None.
void register_detectors(py::module_& m) {
  m.def(
      "detector_families",
      [] {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& f : poni::detector_families()) out.emplace_back(f.prefix, f.pixel_m);
        return out;
      },
      "(prefix, pixel size in metres) of every detector family, in matching order.");
  // The lambda forwards the name unchanged, so any normalisation of the name happens inside
  // family_pixel_size.
  m.def(
      "detector_pixel_size",
      [](const std::string& name) -> std::optional<double> { return poni::family_pixel_size(name); },
      py::arg("name"),
      "Pixel size in metres of the family a detector name belongs to (matched by its beginning, "
      "ignoring case, spaces, underscores and dashes), or None.");
}

}  // namespace velquist::tools_core
