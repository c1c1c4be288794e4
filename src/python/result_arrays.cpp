// IntegrationResult.arrays(): the stored values as NumPy arrays, no copies.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "python/integration_result.hpp"

namespace velquist::python {

namespace {

const char* const arrays_doc = R"(arrays($self)
--

The result's values and bin centres as NumPy arrays, without copying.

Returns
-------
dict of str to numpy.ndarray
    A new dict of read-only float64 arrays that share the result's memory;
    each array keeps that memory alive on its own, so the arrays stay valid
    after the result object is gone. Keys:

    intensity
        Mean intensities. 1D results: shape (n_points,). 2D results: shape
        (n_azimuthal, n_radial), row a holding azimuthal bin a. A 2D result
        of the histogram method is a radial profile: shape (n_radial,).
    errors
        Poisson error estimates, same shape as ``intensity``. Present only
        when the result has errors (``errors=True``).
    azimuthal_std
        Weighted azimuthal spread of every radial bin, shape (n_points,).
        Present only when the result has it (1D, ``azimuthal_std=True``).
    radial
        Radial bin centres in the integrator's unit, shape (n_points,) for
        1D and (n_radial,) for 2D results.
    azimuthal
        Azimuthal bin centres in radians, shape (n_azimuthal,). 2D results
        only, and not for a radial profile of the histogram method.

Notes
-----
The list attributes build a new Python list on every read; ``arrays()``
builds none, so it is the cheap way to hand a large cake to NumPy. The axes
of a 2D result are the ones the cake was binned on (the ``radial`` and
``azimuthal`` attributes of a 2D result stay None).

Examples
--------
>>> a = integrator.integrate2d(image, 1000, 360).arrays()
>>> a["intensity"].shape
(360, 1000)
>>> plt.pcolormesh(a["radial"], a["azimuthal"], a["intensity"])
)";

// A read-only float64 view of `values` whose base is `owner`: NumPy holds a
// reference to the result object, which owns the vector and never changes it.
py::array view(const std::vector<double>& values, std::vector<py::ssize_t> shape, py::handle owner) {
  py::array_t<double> a(std::move(shape), values.data(), owner);
  // The base is no array and exposes no writeable buffer, so NumPy also
  // refuses to make the view writeable again.
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

py::dict result_arrays(py::handle self) {
  const auto& r = self.cast<const PyIntegrationResult&>();
  const auto n = [](const std::vector<double>& v) { return static_cast<py::ssize_t>(v.size()); };
  // A cake is a table of azimuthal rows; a radial profile (histogram method)
  // and a 1-D pattern are flat.
  const bool cake = r.n_azimuthal && !r.cake_azimuthal.empty();
  std::vector<py::ssize_t> shape{n(r.intensity)};
  if (cake) {
    shape = {n(r.cake_azimuthal), n(r.cake_radial)};
    if (r.cake_azimuthal.size() * r.cake_radial.size() != r.intensity.size()) {
      throw InternalError("cake axes do not match its values");
    }
  }
  py::dict out;
  out["intensity"] = view(r.intensity, shape, self);
  if (r.errors) out["errors"] = view(*r.errors, shape, self);
  if (r.azimuthal_std) out["azimuthal_std"] = view(*r.azimuthal_std, {n(*r.azimuthal_std)}, self);
  const std::vector<double>* radial = r.n_azimuthal ? &r.cake_radial : r.radial ? &*r.radial : nullptr;
  if (radial) out["radial"] = view(*radial, {n(*radial)}, self);
  if (cake) out["azimuthal"] = view(r.cake_azimuthal, {n(r.cake_azimuthal)}, self);
  return out;
}

}  // namespace

void add_arrays_method(py::class_<PyIntegrationResult>& cls) { cls.def("arrays", &result_arrays, arrays_doc); }

}  // namespace velquist::python
