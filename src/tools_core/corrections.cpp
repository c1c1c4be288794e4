// Dark stacks for the workflow layer: the mean dark and the variance of that
// mean, by the engine's one rule (frame/dark_stack.hpp).
#include <cstddef>
#include <string>

#include "frame/dark_stack.hpp"
#include "integration/engine.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

// Registers the DarkStack class and check_monitor with the module. The bindings convert each
// Python frame with DoubleArray::ensure and hand its row-major buffer and shape to
// frame::DarkStack, which holds all accumulated state between calls.
void register_corrections(py::module_& m) {
  py::class_<frame::DarkStack>(m, "DarkStack",
                               "Dark frames added one by one, reduced to their mean and the variance of "
                               "that mean (sample variance over the frames divided by their number).")
      .def(py::init<>())
      .def(
          "add",
          [](frame::DarkStack& self, const py::handle& frame) {
            // ensure can raise a Python error for input it cannot convert; catching it and falling
            // back to a null DoubleArray routes every such failure to the single TypeError below.
            DoubleArray a;
            try {
              a = DoubleArray::ensure(frame);
            } catch (const py::error_already_set&) {
              a = DoubleArray();
            }
            if (!a) throw py::type_error("a dark frame must be a real 2-D array");
            // Only the number of dimensions is tested here, so a 3-D array gets a ValueError
            // ending in 'not 3-D' rather than the TypeError above.
            if (a.ndim() != 2) {
              throw py::value_error("a dark frame must be 2-D, not " + std::to_string(a.ndim()) + "-D");
            }
            const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
            // The span covers rows*cols doubles from the converted array's buffer; a 512×1024
            // frame passes 524288 values together with both dimensions.
            self.add({a.data(), rows * cols}, rows, cols);
          },
          py::arg("frame"), "Add one frame (any real 2-D array; every frame has the first one's shape).")
      .def_property_readonly("count", &frame::DarkStack::count, "Frames added.")
      .def(
          "mean",
          [](const frame::DarkStack& self) {
            std::vector<double> v = self.mean();
            // The flat mean vector is reshaped with the dimensions the stack itself reports, not
            // those of any one Python array.
            return to_array(std::move(v), {static_cast<py::ssize_t>(self.rows()), static_cast<py::ssize_t>(self.cols())});
          },
          "The mean frame.")
      .def(
          "variance_of_mean",
          [](const frame::DarkStack& self) -> py::object {
            auto v = self.variance_of_mean();
            // An empty optional from the stack becomes None rather than an array, so callers must
            // test for None before using the result.
            if (!v) return py::none();
            return to_array(std::move(*v), {static_cast<py::ssize_t>(self.rows()), static_cast<py::ssize_t>(self.cols())});
          },
          "Per pixel, the variance of the mean, Σ (x − mean)² / ((n − 1)·n); None for fewer than two frames.");
  m.def("check_monitor", &integration::check_monitor, py::arg("monitor"),
        "Raise ValueError unless the monitor is a positive finite number (each frame is checked anyway; "
        "one value for every frame can be refused before any work).");
}

}  // namespace velquist::tools_core
