// Integrator.integrate1d / integrate2d and the IntegrationResult class.
#include <variant>

#include "core/error.hpp"
#include "frame/frame.hpp"
#include "integration/engine.hpp"
#include "python/convert.hpp"
#include "python/integration_result.hpp"
#include "python/integrator.hpp"
#include "python/registration.hpp"
#include "python/without_gil.hpp"

namespace velquist::python {

namespace {

// The text before the "--" line is the signature Python's introspection reports for the method;
// the rest becomes its docstring.
const char* const integrate1d_doc =
    R"(integrate1d($self, image, n_points, errors=False, *, azimuthal_std=False)
--

Integrate an image into a one-dimensional pattern.

Parameters
----------
image : str or numpy.ndarray
    Path of a TIFF file, or a 2D C-contiguous float64 array.
n_points : int
    Number of radial bins (must be > 0).
errors : bool, optional
    Also compute Poisson error estimates (default False).
azimuthal_std : bool, optional
    Also compute the weighted azimuthal spread of every radial bin
    (keyword only, default False).

Returns
-------
IntegrationResult
    Bin centres in the integrator's radial unit, mean intensities and, if
    requested, errors and the azimuthal spread.
)";

const char* const integrate2d_doc =
    R"(integrate2d($self, image, n_radial, n_azimuthal, errors=False, azimuthal_range=None)
--

Integrate an image into a two-dimensional (radial x azimuthal) cake.

Parameters
----------
image : str or numpy.ndarray
    Path of a TIFF file, or a 2D C-contiguous float64 array.
n_radial : int
    Number of radial bins (must be > 0).
n_azimuthal : int
    Number of azimuthal bins (must be > 0).
errors : bool, optional
    Also compute Poisson error estimates (default False).
azimuthal_range : tuple of float, optional
    (min, max) azimuth in radians covered by the azimuthal bins; by default
    the full azimuthal extent of the detector.

Returns
-------
IntegrationResult
    Intensities flattened azimuth-major (n_azimuthal blocks of n_radial
    values). With the histogram method only the n_radial radial values.
    Its ``arrays()`` gives them as an (n_azimuthal, n_radial) array
    together with the radial and azimuthal bin centres.
)";

// For results built by result_1d and result_2d in this file, `azimuthal` stays None, and a cake's
// bin centres go to cake_radial and cake_azimuthal instead.
const char* const result_doc = R"(Result of an integration operation.

Contains the integrated intensity data along with optional radial/azimuthal
coordinates and error estimates, depending on the integration type performed.

Attributes
----------
radial : list of float or None
    Radial bin centres in the integrator's unit (1D results)
azimuthal : list of float or None
    Azimuthal bin centres (not provided)
intensity : list of float
    Integrated intensities (2D results flattened azimuth-major)
errors : list of float or None
    Poisson error estimates (present if errors=True was specified)
azimuthal_std : list of float or None
    Weighted population spread (1D, when requested)
n_radial : int or None
    Number of radial bins (for reshaping 2D data)
n_azimuthal : int or None
    Number of azimuthal bins (for reshaping 2D data)
)";

// The pixels of an image argument: a TIFF file decoded for this call, or the
// array's own memory used in place. The array is checked (with the
// interpreter lock) when the source is made; the file is read by pixels()
// (without it). The caller's reference keeps the array alive meanwhile.
struct PixelSource {
  // Points into the caller's ImageInput without owning it, so that input must outlive the source;
  // null means the image is an array and `slice` is already filled.
  const std::string* path = nullptr;
  // For an array, a view of the NumPy buffer: pointer and element count, rows, cols.
  integration::ImageSlice slice;
};

// A path does no I/O here. An array is checked by borrow_rows, which raises ValueError for a
// non-row-major or misaligned array while the interpreter lock is still held. For example, a 3×4
// array gives a slice of 12 elements with rows 3 and cols 4.
PixelSource pixel_source(const convert::ImageInput& input) {
  PixelSource src;
  if (const auto* path = std::get_if<convert::ImagePath>(&input)) {
    src.path = &path->path;
    return src;
  }
  const convert::ArrayRef& a = std::get<convert::ImageArray>(input).array;
  const auto* data = static_cast<const double*>(
      convert::borrow_rows(a, "float64", "Array must be contiguous: "));
  src.slice = {{data, a.rows * a.cols}, a.rows, a.cols};
  return src;
}

// For a file, `slice` views the pixels owned by `loaded`, so it is valid only while this Pixels
// lives. For an array, `loaded` stays empty.
struct Pixels {
  frame::Image loaded;
  integration::ImageSlice slice;
};

// Runs without the interpreter lock, so it touches no Python object. Core load errors are rethrown
// as InvalidValue with "Failed to load TIFF: " ahead of the core's message.
Pixels pixels(const PixelSource& src) {
  Pixels px;
  if (!src.path) {
    px.slice = src.slice;
    return px;
  }
  try {
    px.loaded = frame::load_frame(*src.path);
  } catch (const Error& e) {
    throw InvalidValue(std::string("Failed to load TIFF: ") + e.what());
  }
  px.slice = integration::slice_of(px.loaded);
  return px;
}

// The list is created at full length and each slot is filled with PyList_SET_ITEM, which takes
// over the new float's reference. No extra increment is needed, and slots not yet filled are
// simply empty. The interpreter lock must be held.
py::list to_list(const std::vector<double>& v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(v[i]);
    if (!item) throw py::error_already_set();  // out of memory: the list is released
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// An absent vector becomes None rather than an empty list.
py::object optional_list(const std::optional<std::vector<double>>& v) {
  if (!v) return py::none();
  return to_list(*v);
}

py::object optional_int(const std::optional<std::size_t>& v) {
  if (!v) return py::none();
  return py::int_(*v);
}

}  // namespace

// n_radial and n_azimuthal stay unset, which is how result_repr tells a 1-D result apart.
PyIntegrationResult result_1d(integration::Result1d&& r) {
  PyIntegrationResult out;
  out.intensity = std::move(r.intensity);
  out.radial = std::move(r.radial);
  out.errors = std::move(r.errors);
  out.azimuthal_std = std::move(r.azimuthal_std);
  return out;
}

// The counts come from the caller's request arguments, not from `r`. The cake's bin centres go to
// the cake_* fields, which only arrays() exposes.
PyIntegrationResult result_2d(integration::Result2d&& r, std::size_t n_radial, std::size_t n_azimuthal) {
  PyIntegrationResult out;
  out.n_radial = n_radial;
  out.n_azimuthal = n_azimuthal;
  out.intensity = std::move(r.intensity);
  out.errors = std::move(r.errors);
  out.cake_radial = std::move(r.radial);
  out.cake_azimuthal = std::move(r.azimuthal);
  return out;
}

// A result counts as 2-D whenever n_azimuthal is set. For example, a 500×360 cake without errors
// prints "IntegrationResult(2D, 180000 points)".
std::string result_repr(const PyIntegrationResult& r) {
  return std::string("IntegrationResult(") + (r.n_azimuthal ? "2D" : "1D") + ", " +
         std::to_string(r.intensity.size()) + " points" + (r.errors ? ", with errors" : "") + ")";
}

void add_integrate_methods(py::class_<PyIntegrator>& cls) {
  cls.def(
      "integrate1d",
      [](PyIntegrator& self, py::handle image, py::handle n_points, py::handle errors,
         py::handle azimuthal_std) {
        self.access.check_thread();
        // Arguments are converted in signature order, so when several are bad the error names the
        // first one, starting with `image`.
        const convert::ImageInput input = convert::to_image_input(image, "image");
        const std::size_t n = convert::to_usize(n_points, "n_points");
        const bool with_errors = convert::to_bool(errors, "errors");
        const bool with_spread = convert::to_bool(azimuthal_std, "azimuthal_std");
        // Asking for azimuthal_std switches the output to Spread; otherwise only means are
        // computed.
        const auto request = integration::Request::pattern(
            n, with_errors, with_spread ? integration::Output::Spread : integration::Output::Means);
        integration::check_request(request);  // before the image is looked at
        // Held until the lambda returns, including during the integration that runs without the
        // interpreter lock.
        auto shared = self.access.shared();
        // The array check and the core lookup happen here, with the lock held, because nothing
        // inside without_gil may touch Python.
        const PixelSource src = pixel_source(input);
        integration::IntegratorCore& core = *self.core();
        // Both file loading and integration happen inside; only plain C++ data comes out, and
        // Python lists are built later, when an attribute is read.
        return without_gil([&] {
          const Pixels px = pixels(src);
          // A pattern request yields the Result1d alternative of the engine's result.
          return result_1d(std::get<integration::Result1d>(integration::integrate(core, px.slice, request)));
        });
      },
      py::arg("image"), py::arg("n_points"), py::arg("errors") = false, py::kw_only(),
      py::arg("azimuthal_std") = false, integrate1d_doc);

  cls.def(
      "integrate2d",
      [](PyIntegrator& self, py::handle image, py::handle n_radial, py::handle n_azimuthal,
         py::handle errors, py::handle azimuthal_range) {
        self.access.check_thread();
        const convert::ImageInput input = convert::to_image_input(image, "image");
        const std::size_t nr = convert::to_usize(n_radial, "n_radial");
        const std::size_t na = convert::to_usize(n_azimuthal, "n_azimuthal");
        const bool with_errors = convert::to_bool(errors, "errors");
        // None gives no range, so the azimuthal bins cover the detector's full extent.
        const auto pair = convert::to_optional_pair(azimuthal_range, "azimuthal_range");
        std::optional<integration::AzimuthalRange> range;
        if (pair) range = integration::AzimuthalRange{pair->first, pair->second};
        const auto request = integration::Request::of_cake(nr, na, with_errors, range);
        auto shared = self.access.shared();
        const PixelSource src = pixel_source(input);
        integration::IntegratorCore& core = *self.core();
        return without_gil([&] {
          const Pixels px = pixels(src);
          // nr and na are passed along so the result records the requested shape for reshaping.
          return result_2d(std::get<integration::Result2d>(integration::integrate(core, px.slice, request)), nr, na);
        });
      },
      py::arg("image"), py::arg("n_radial"), py::arg("n_azimuthal"), py::arg("errors") = false,
      py::arg("azimuthal_range") = py::none(), integrate2d_doc);
}

// Every property getter converts the stored vectors afresh, so each read returns a new list;
// arrays() is added by add_arrays_method.
void register_integration_result(py::module_& m) {
  py::class_<PyIntegrationResult> cls(m, "IntegrationResult", result_doc);
  cls.def_property_readonly("radial", [](const PyIntegrationResult& r) { return optional_list(r.radial); });
  cls.def_property_readonly("azimuthal",
                            [](const PyIntegrationResult& r) { return optional_list(r.azimuthal); });
  cls.def_property_readonly("intensity", [](const PyIntegrationResult& r) { return to_list(r.intensity); });
  cls.def_property_readonly("errors", [](const PyIntegrationResult& r) { return optional_list(r.errors); });
  cls.def_property_readonly("azimuthal_std",
                            [](const PyIntegrationResult& r) { return optional_list(r.azimuthal_std); });
  cls.def_property_readonly("n_radial", [](const PyIntegrationResult& r) { return optional_int(r.n_radial); });
  cls.def_property_readonly("n_azimuthal",
                            [](const PyIntegrationResult& r) { return optional_int(r.n_azimuthal); });
  cls.def("__repr__", &result_repr);
  add_arrays_method(cls);
}

}  // namespace velquist::python
