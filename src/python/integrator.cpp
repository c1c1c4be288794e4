/*
 * Defines the Python Integrator class on top of an IntegratorHandle. Both the constructor (from a
 * PONI file) and from_poni_dict pass the same optional arguments through convert_settings, so
 * None, lower-casing and error wording behave the same in both. Each setter first converts its
 * arguments and only then takes exclusive access and changes the handle, while get_unit reads
 * under shared access. set_mask loads or copies the whole mask before installing it. The
 * integration and batch methods are attached by their own registration functions.
 */
#include "python/integrator.hpp"

#include "core/error.hpp"
#include "integration/method.hpp"
#include "integration/radial_unit.hpp"
#include "mask/mask.hpp"
#include "poni/poni.hpp"
#include "python/batch.hpp"
#include "python/convert.hpp"
#include "python/poni_dict.hpp"
#include "python/registration.hpp"

namespace velquist::python {

namespace {

// Only the signature; the parameters are documented in init_doc.
const char* const integrator_doc =
    "Integrator(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, "
    "radial_range=None)\n--\n\n";

const char* const init_doc = R"(__init__($self, poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)
--

Create an integrator from a PONI file.

Parameters
----------
poni_path : str
    Path of the PONI calibration file.
method : str, optional
    "pixel_split" (default), "counting", "histogram" or "supersampled".
polarization_factor : float, optional
    Polarization factor, usually 0.0 to 1.0; None disables the correction.
n_ss : int, optional
    Sub-pixels per axis for the supersampled method (default 5).
unit : str, optional
    "2th_rad" (default), "2th_deg", "q_A^-1" or "q_nm^-1".
radial_range : tuple of float, optional
    (low, high) limits of the radial axis, in the chosen unit.
)";

const char* const from_poni_dict_doc =
    R"(from_poni_dict($cls, poni_dict, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)
--

Create an integrator from a dictionary of PONI parameters.

The keys are pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3 and
wavelength (metres and radians); a missing key counts as 0.0. The other
arguments are those of the constructor.
)";

const char* const set_method_doc = R"(set_method($self, method, n_ss=None)
--

Set the integration method.

Parameters
----------
method : str
    "pixel_split", "counting", "histogram" or "supersampled".
n_ss : int, optional
    Sub-pixels per axis, required for "supersampled" (default 5).
)";

const char* const set_polarization_factor_doc = R"(set_polarization_factor($self, polarization_factor)
--

Set the polarization factor (0.0 to 1.0), or None to disable the correction.
)";

const char* const set_unit_doc = R"(set_unit($self, unit)
--

Set the radial unit: "2th_rad", "2th_deg", "q_A^-1" or "q_nm^-1".
)";

const char* const get_unit_doc = R"(get_unit($self)
--

Return the radial unit: "2th_rad", "2th_deg", "q_A^-1" or "q_nm^-1".
)";

const char* const set_mask_doc = R"(set_mask($self, mask)
--

Set the pixel mask: the path of a TIFF file, or a 2D uint8 or bool numpy
array with the image's shape. Non-zero (True) pixels are excluded from
integration. None removes the mask.
)";

const char* const clear_mask_doc = R"(clear_mask($self)
--

Remove the pixel mask.
)";

// Each None stays nullopt, leaving the default to the settings. Method and unit names are
// lower-cased, so "Pixel_Split" and "pixel_split" select the same method. Arguments are converted
// in signature order, so the first bad one is the one reported.
integration::IntegratorSettings convert_settings(py::handle method, py::handle polarization_factor,
                                                 py::handle n_ss, py::handle unit,
                                                 py::handle radial_range) {
  integration::IntegratorSettings s;
  if (auto name = convert::to_optional_string(method, "method")) s.method = convert::lower(*name);
  s.polarization_factor = convert::to_optional_f64(polarization_factor, "polarization_factor");
  s.n_ss = convert::to_optional_usize(n_ss, "n_ss");
  if (auto name = convert::to_optional_string(unit, "unit")) s.unit = convert::lower(*name);
  s.radial_range = convert::to_optional_pair(radial_range, "radial_range");
  return s;
}

}  // namespace

void register_integrator(py::module_& m) {
  py::class_<PyIntegrator> cls(m, "Integrator", integrator_doc);

  cls.def(py::init([](py::handle poni_path, py::handle method, py::handle polarization_factor,
                      py::handle n_ss, py::handle unit, py::handle radial_range) {
            // Both the path and the settings are converted before the file is read, so a wrongly
            // typed argument is reported before any I/O error.
            const std::string path = convert::to_path(poni_path, "poni_path");
            const auto s = convert_settings(method, polarization_factor, n_ss, unit, radial_range);
            poni::PoniParams p;
            // Core read errors are rethrown as InvalidValue with "Failed to load PONI: " ahead of
            // the core's message.
            try {
              p = poni::read_poni_file(path);
            } catch (const Error& e) {
              throw InvalidValue(std::string("Failed to load PONI: ") + e.what());
            }
            return PyIntegrator(integration::IntegratorHandle(p, s));
          }),
          py::arg("poni_path"), py::arg("method") = py::none(),
          py::arg("polarization_factor") = py::none(), py::arg("n_ss") = py::none(),
          py::arg("unit") = py::none(), py::arg("radial_range") = py::none(), init_doc);

  // Bound to the class like a classmethod: introspection reports the
  // arguments after $cls.
  cls.def_static(
      "from_poni_dict",
      [](py::handle poni_dict, py::handle method, py::handle polarization_factor, py::handle n_ss,
         py::handle unit, py::handle radial_range) {
        const py::dict d = convert::to_dict(poni_dict, "poni_dict");
        const auto s = convert_settings(method, polarization_factor, n_ss, unit, radial_range);
        // The same settings handling as the constructor, but the parameters come from the dict
        // through poni_from_dict instead of a file.
        return PyIntegrator(integration::IntegratorHandle(poni_from_dict(d), s));
      },
      py::arg("poni_dict"), py::arg("method") = py::none(),
      py::arg("polarization_factor") = py::none(), py::arg("n_ss") = py::none(),
      py::arg("unit") = py::none(), py::arg("radial_range") = py::none(), from_poni_dict_doc);

  cls.def(
      "set_method",
      [](PyIntegrator& self, py::handle method, py::handle n_ss) {
        self.access.check_thread();
        // Conversion happens before exclusive access is taken, so no access is held while the
        // interpreter converts the arguments.
        const std::string name = convert::to_string(method, "method");
        const auto count = convert::to_optional_usize(n_ss, "n_ss");
        auto excl = self.access.exclusive();
        // Lower-cased the same way as in convert_settings.
        self.handle().set_method(convert::lower(name), count);
      },
      py::arg("method"), py::arg("n_ss") = py::none(), set_method_doc);

  cls.def(
      "set_polarization_factor",
      [](PyIntegrator& self, py::handle polarization_factor) {
        self.access.check_thread();
        const auto factor = convert::to_optional_f64(polarization_factor, "polarization_factor");
        auto excl = self.access.exclusive();
        self.handle().set_polarization_factor(factor);
      },
      py::arg("polarization_factor"), set_polarization_factor_doc);

  cls.def(
      "set_unit",
      [](PyIntegrator& self, py::handle unit) {
        self.access.check_thread();
        const std::string name = convert::to_string(unit, "unit");
        auto excl = self.access.exclusive();
        self.handle().set_unit(convert::lower(name));
      },
      py::arg("unit"), set_unit_doc);

  cls.def(
      "get_unit",
      [](PyIntegrator& self) {
        // Unlike the setters, this does not call check_thread; it takes only shared access to read
        // the current unit.
        auto shared = self.access.shared();
        return std::string(integration::unit_name(self.core()->unit()));
      },
      get_unit_doc);

  cls.def(
      "set_mask",
      [](PyIntegrator& self, py::handle mask) {
        self.access.check_thread();
        std::optional<convert::MaskInput> input;
        // A None mask leaves `input` empty, which later clears the mask after the same in-use
        // check.
        if (!mask.is_none()) input = convert::to_mask_input(mask, "mask");
        auto excl = self.access.exclusive();
        self.handle().exclusive_core();  // in use? refuse before reading any file
        if (!input) {
          self.handle().clear_mask();
          return;
        }
        std::shared_ptr<const mask::Mask> next;
        // Core load errors are rethrown with "Failed to load mask TIFF: " ahead of the core's
        // message.
        if (auto* path = std::get_if<convert::MaskPath>(&*input)) {
          try {
            next = std::make_shared<const mask::Mask>(mask::load_mask_file(path->path));
          } catch (const Error& e) {
            throw InvalidValue(std::string("Failed to load mask TIFF: ") + e.what());
          }
        } else {
          // The dtype word only changes the wording of borrow_rows' error message; both array
          // kinds are read as single bytes.
          const bool is_bool = std::holds_alternative<convert::MaskArrayBool>(*input);
          const convert::ArrayRef& a =
              is_bool ? std::get<convert::MaskArrayBool>(*input).array
                      : std::get<convert::MaskArrayU8>(*input).array;
          const auto* bytes = static_cast<const std::uint8_t*>(
              convert::borrow_rows(a, is_bool ? "bool" : "uint8", "Mask must be contiguous: "));
          // rows·cols bytes are copied, so the mask does not depend on the NumPy buffer once the
          // call returns.
          const std::size_t n = static_cast<std::size_t>(a.array.size());
          std::vector<std::uint8_t> copy(bytes, bytes + n);
          if (is_bool) {
            for (auto& b : copy) b = b != 0;  // NumPy bools are 0/1 already; keep it exact
          }
          // Built as a shared const Mask, so it cannot be changed after it is installed.
          next = std::make_shared<const mask::Mask>(mask::mask_from_bytes(std::move(copy), a.rows, a.cols));
        }
        // Installed only once fully built, so any earlier failure leaves the previous mask in
        // place.
        self.handle().set_mask(std::move(next));
      },
      py::arg("mask"), set_mask_doc);

  cls.def(
      "clear_mask",
      [](PyIntegrator& self) {
        // Takes only exclusive access, without the check_thread and exclusive_core calls that
        // set_mask makes.
        auto excl = self.access.exclusive();
        self.handle().clear_mask();
      },
      clear_mask_doc);

  // The integration and batch methods are added to the same class object.
  add_integrate_methods(cls);
  add_batch_methods(cls);
}

}  // namespace velquist::python
