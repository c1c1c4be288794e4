// Positions of pixels for a geometry: 2θ, χ, the 2θ slope and every radial
// unit, by the engine's one geometry formula.
#include <string>
#include <utility>
#include <vector>

#include "geometry/geometry.hpp"
#include "geometry/radial_unit.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

// f1 and f2 broadcast against each other (NumPy's rules), as C-ordered float64.
std::pair<DoubleArray, DoubleArray> broadcast_coordinates(const py::object& f1, const py::object& f2) {
  // ensure yields an empty handle when conversion fails and leaves the Python error set, which
  // error_already_set then rethrows.
  const DoubleArray a = DoubleArray::ensure(f1), b = DoubleArray::ensure(f2);
  if (!a || !b) throw py::error_already_set();
  // broadcast_arrays returns views in the common shape. For example, f1 of shape (3, 1) and f2 of
  // shape (4,) both become (3, 4); these views may repeat data through zero strides, hence the
  // copy below.
  const py::tuple both = py::module_::import("numpy").attr("broadcast_arrays")(a, b);
  // The broadcast views are copied into C order here, once.
  return {DoubleArray::ensure(both[0]), DoubleArray::ensure(both[1])};
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// Runs fill(f1, f2, n, out_a, out_b) without the interpreter lock and returns
// the two outputs in the broadcast shape of f1 and f2.
template <typename Fill>
py::tuple two_arrays_at(const py::object& f1_in, const py::object& f2_in, Fill fill) {
  // After broadcasting, f1 and f2 have the same shape, so f1's size and shape serve for both
  // outputs.
  auto [f1, f2] = broadcast_coordinates(f1_in, f2_in);
  const std::size_t n = static_cast<std::size_t>(f1.size());
  // The outputs are allocated while the lock is held. fill then gets only raw pointers, because it
  // runs without the lock and must not touch Python objects.
  std::vector<double> a(n), b(n);
  {
    py::gil_scoped_release unlocked;
    fill(f1.data(), f2.data(), n, a.data(), b.data());
  }
  // to_array takes the vectors over, so no further copy of the results is made here.
  return py::make_tuple(to_array(std::move(a), shape_of(f1)), to_array(std::move(b), shape_of(f1)));
}

}  // namespace

void register_positions(py::module_& m) {
  m.def(
      "pixel_positions",
      [](const py::dict& poni, std::pair<std::size_t, std::size_t> shape) {
        const poni::PoniParams p = poni_from_dict(poni);
        const auto [rows, cols] = shape;
        // Both outputs are row-major rows × cols buffers, matching the (rows, cols) shape given to
        // to_array below.
        std::vector<double> tth(rows * cols), chi(rows * cols);
        {
          py::gil_scoped_release unlocked;
          geometry::pixel_centre_values(p, rows, cols, tth.data(), chi.data(), nullptr);
        }
        const std::vector<py::ssize_t> dims{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
        return py::make_tuple(to_array(std::move(tth), dims), to_array(std::move(chi), dims));
      },
      py::arg("poni"), py::arg("shape"),
      "(2θ, χ) in radians at every pixel centre of a frame of shape (rows, cols), the very values "
      "the engine integrates with; rows along the first axis.");
  m.def(
      "positions_at",
      [](const py::dict& poni, const py::object& f1, const py::object& f2) {
        const poni::PoniParams p = poni_from_dict(poni);
        // p is captured by reference; two_arrays_at calls the fill before it returns, while p is
        // still in scope.
        return two_arrays_at(f1, f2, [&](const double* a, const double* b, std::size_t n, double* tth, double* chi) {
          geometry::positions_at(p, a, b, n, tth, chi);
        });
      },
      py::arg("poni"), py::arg("f1"), py::arg("f2"),
      "(2θ, χ) in radians at fractional pixel positions f1 (along rows) and f2 (along columns), "
      "which broadcast against each other; the centre of pixel (i, j) is at (i + 0.5, j + 0.5).");
  m.def(
      "two_theta_slope",
      [](const py::dict& poni, const py::object& f1, const py::object& f2) {
        const poni::PoniParams p = poni_from_dict(poni);
        return two_arrays_at(f1, f2, [&](const double* a, const double* b, std::size_t n, double* tth, double* slope) {
          geometry::two_theta_slope_at(p, a, b, n, tth, slope);
        });
      },
      py::arg("poni"), py::arg("f1"), py::arg("f2"),
      "(2θ, slope) at fractional pixel positions as positions_at takes them: 2θ in radians and "
      "its change per pixel step across the ring there (radians per pixel).");
  m.def(
      "radial_from_2theta",
      [](const py::object& tth_in, const std::string& unit, double wavelength_m, double distance_m) {
        // tth may have any shape; the result is given that same shape after a flat pass over its
        // size() values.
        const DoubleArray tth = DoubleArray::ensure(tth_in);
        if (!tth) throw py::error_already_set();
        // The name is parsed while the lock is held, so an unknown unit raises before any output
        // is allocated.
        const geometry::RadialUnit u = geometry::parse_radial_unit(unit, geometry::UnitSet::All);
        std::vector<double> out(static_cast<std::size_t>(tth.size()));
        {
          py::gil_scoped_release unlocked;
          geometry::radial_from_2theta(tth.data(), out.size(), u, wavelength_m, distance_m, out.data());
        }
        return to_array(std::move(out), shape_of(tth));
      },
      py::arg("tth"), py::arg("unit"), py::arg("wavelength_m") = 0.0, py::arg("distance_m") = 0.0,
      "2θ (radians, any shape) in a radial unit (any name the engine accepts); wavelength in metres, "
      "needed for q and d_A; distance (sample to detector) in metres, needed for r_mm. NaN where "
      "the unit is undefined (d_A at 2θ = 0, r_mm from 2θ = 90°).");
}

}  // namespace velquist::tools_core
