// MultiIntegrator (internal type PyMultiIntegrator): several Integrators'
// cores merged into one 1D pattern.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "frame/frame.hpp"
#include "multi/merge.hpp"
#include "python/access.hpp"
#include "python/convert.hpp"
#include "python/integration_result.hpp"
#include "python/integrator.hpp"
#include "python/registration.hpp"
#include "python/without_gil.hpp"

namespace velquist::python {

namespace {

// Each docstring opens with its own text signature in the "name(args)\n--\n\n" form; the method
// ones start with "name($self", the prefix install_method_descriptors looks for.
const char* const multi_doc = "MultiIntegrator(integrators)\n--\n\n";
const char* const init_doc = "__init__($self, integrators)\n--\n\n";

const char* const integrate1d_doc = R"(integrate1d($self, images, n_points, errors=False)
--

Integrate one image per detector and merge into a single 1D pattern.

# Arguments
* `images` - List of images (file paths or NumPy arrays), one per detector
* `n_points` - Number of bins for the 1D integration output
* `errors` - Whether to compute error estimates (default: False)

# Returns
IntegrationResult with merged radial values, intensities, and optional errors
)";

const char* const batch1d_doc = R"(batch1d($self, images, n_points, errors=False)
--

Batch integrate multiple sets of detector images.

# Arguments
* `images` - List of image-lists: one inner list (frame set) per measurement, each holding one image (file path or NumPy array) per detector
* `n_points` - Number of bins for the 1D integration output
* `errors` - Whether to compute error estimates (default: False)

# Returns
List of IntegrationResult, one per frame set
)";

// Only the constructor below makes one, after validate_detectors has accepted the cores;
// integrate1d and batch1d pair detectors[d] with image d of each call.
class PyMultiIntegrator {
 public:
  explicit PyMultiIntegrator(std::vector<multi::CoreHandle> detectors) : detectors(std::move(detectors)) {}

  // One handle per detector, in the order given; while they exist the source
  // Integrators refuse their setters, which keeps the detectors' axes equal.
  std::vector<multi::CoreHandle> detectors;
  ObjectAccess access{"PyMultiIntegrator"};
};

// Converts the items in sequence order, so entry d is detector d's image; conversion stops at the
// first item whose to_image_input call throws.
std::vector<convert::ImageInput> to_image_list(py::handle value, const char* arg) {
  std::vector<convert::ImageInput> out;
  for (const py::object& item : convert::sequence_items(value, arg)) out.push_back(convert::to_image_input(item, arg));
  return out;
}

// One detector's image as the work sees it: a file to read, an array's
// pixels used in place, or why the array cannot be used. Made with the
// interpreter lock; the array's failure is raised in its turn, so that the
// first failing detector is still the one reported.
struct Source {
  // Points into the ImagePath held by the input vector, which must outlive every Source made from
  // it; null for an array.
  const std::string* path = nullptr;
  integration::ImageSlice slice;
  std::optional<std::string> array_error;
};

// Needs the interpreter lock, since borrow_rows reads the NumPy arrays. Only ValueError is kept
// for later: with detector 0 a missing file and detector 1 an unusable array, prepare still
// reports detector 0's load failure first, as it would if both were paths.
std::vector<Source> sources(const std::vector<convert::ImageInput>& inputs) {
  std::vector<Source> out(inputs.size());
  for (std::size_t d = 0; d < inputs.size(); ++d) {
    if (const auto* path = std::get_if<convert::ImagePath>(&inputs[d])) {
      out[d].path = &path->path;
      continue;
    }
    const convert::ArrayRef& a = std::get<convert::ImageArray>(inputs[d]).array;
    try {
      const auto* data =
          static_cast<const double*>(convert::borrow_rows(a, "float64", "Array must be contiguous: "));
      // The span covers rows*cols doubles from the borrowed data; a 4 by 5 array gives a span of
      // 20 values with rows 4 and cols 5.
      out[d].slice = {{data, a.rows * a.cols}, a.rows, a.cols};
    } catch (py::error_already_set& e) {
      // Any other Python error propagates at once instead of waiting for its detector's turn.
      if (!e.matches(PyExc_ValueError)) throw;
      out[d].array_error = py::str(e.value()).cast<std::string>();
    }
  }
  return out;
}

// The pixels of one frame set, loaded or used in place (without the
// interpreter lock; the call's references keep the arrays alive). Any path
// may sit next to any array.
struct FrameSet {
  // A deque never moves earlier elements on push_back, so slices taken from already loaded images
  // stay valid as later detectors load; a vector could reallocate and leave them dangling.
  std::deque<frame::Image> loaded;  // stable addresses for the slices
  std::vector<integration::ImageSlice> slices;
};

// Walks detectors in order and stops at the first failure; frame_suffix only shapes messages, so "
// frame 3" yields "Failed to load TIFF for detector 1 frame 3: ...".
FrameSet prepare(const std::vector<Source>& inputs, const std::string& frame_suffix) {
  FrameSet set;
  for (std::size_t d = 0; d < inputs.size(); ++d) {
    const Source& src = inputs[d];
    if (src.path) {
      try {
        set.loaded.push_back(frame::load_frame(*src.path));
      } catch (const Error& e) {
        throw InvalidValue("Failed to load TIFF for detector " + std::to_string(d) + frame_suffix + ": " + e.what());
      }
      set.slices.push_back(integration::slice_of(set.loaded.back()));
    } else {
      if (src.array_error) throw InvalidValue(*src.array_error);
      set.slices.push_back(src.slice);
    }
  }
  return set;
}

// set.slices is in detector order, matching self.detectors index for index.
PyIntegrationResult merge(const PyMultiIntegrator& self, const FrameSet& set, std::size_t n, bool errors) {
  return result_1d(multi::merge_slices(self.detectors, set.slices, n, errors));
}

}  // namespace

void register_multi_integrator(py::module_& m) {
  py::class_<PyMultiIntegrator> cls(m, "MultiIntegrator", multi_doc);

  // Collects every core before validating them together, so a rejected item or a failed validation
  // leaves no MultiIntegrator made.
  cls.def(py::init([](py::handle integrators) {
            std::vector<multi::CoreHandle> cores;
            for (const py::object& item : convert::sequence_items(integrators, "integrators")) {
              if (!py::isinstance<PyIntegrator>(item)) {
                convert::raise_cannot_convert(item, "integrators", "Integrator");
              }
              PyIntegrator& integ = item.cast<PyIntegrator&>();
              auto borrow = integ.access.shared();  // refuses an Integrator of another thread
              cores.push_back(integ.core());
            }
            // Raw pointers are enough here because `cores` keeps each core alive until it moves
            // into the new object.
            std::vector<const integration::IntegratorCore*> view;
            for (const auto& c : cores) view.push_back(c.get());
            multi::validate_detectors(view);
            return PyMultiIntegrator(std::move(cores));
          }),
          py::arg("integrators"), init_doc);

  cls.def(
      "integrate1d",
      [](PyMultiIntegrator& self, py::handle images, py::handle n_points, py::handle errors) {
        // The thread check precedes argument conversion, so a call from the wrong thread fails
        // before `images` is read.
        self.access.check_thread();
        const std::vector<convert::ImageInput> inputs = to_image_list(images, "images");
        const std::size_t n = convert::to_usize(n_points, "n_points");
        const bool with_errors = convert::to_bool(errors, "errors");
        auto shared = self.access.shared();
        // Checked before any array is borrowed: two detectors and three images raise "Expected 2
        // images (one per detector), got 3".
        if (inputs.size() != self.detectors.size()) {
          throw InvalidValue("Expected " + std::to_string(self.detectors.size()) + " images (one per detector), got " +
                             std::to_string(inputs.size()));
        }
        const std::vector<Source> srcs = sources(inputs);
        // Only loading and merging run without the lock; the lambda uses srcs by reference, which
        // lives until without_gil returns.
        return without_gil([&] { return merge(self, prepare(srcs, ""), n, with_errors); });
      },
      py::arg("images"), py::arg("n_points"), py::arg("errors") = false, integrate1d_doc);

  cls.def(
      "batch1d",
      [](PyMultiIntegrator& self, py::handle images, py::handle n_points, py::handle errors) {
        self.access.check_thread();
        std::vector<std::vector<convert::ImageInput>> sets;
        // Every set is converted before any work, so a bad item in the last set raises before the
        // first set is integrated.
        for (const py::object& set : convert::sequence_items(images, "images")) sets.push_back(to_image_list(set, "images"));
        const std::size_t n = convert::to_usize(n_points, "n_points");
        const bool with_errors = convert::to_bool(errors, "errors");
        auto shared = self.access.shared();
        std::vector<std::vector<Source>> set_sources;
        // All sources are made here, with the lock held, because borrow_rows needs it and the loop
        // below runs without it.
        for (const auto& set : sets) set_sources.push_back(sources(set));
        return without_gil([&] {
          std::vector<PyIntegrationResult> results;
          for (std::size_t k = 0; k < set_sources.size(); ++k) {
            // Set sizes are checked as the loop reaches them: with two detectors and sets of 2, 2
            // and 3 images, sets 0 and 1 are merged, then "Frame set 2 has 3 images, expected 2
            // (one per detector)" is raised and their results are dropped.
            if (set_sources[k].size() != self.detectors.size()) {
              throw InvalidValue("Frame set " + std::to_string(k) + " has " + std::to_string(set_sources[k].size()) +
                                 " images, expected " + std::to_string(self.detectors.size()) + " (one per detector)");
            }
            // One frame set's images in memory at a time.
            results.push_back(merge(self, prepare(set_sources[k], " frame " + std::to_string(k)), n, with_errors));
          }
          return results;
        });
      },
      py::arg("images"), py::arg("n_points"), py::arg("errors") = false, batch1d_doc);
}

}  // namespace velquist::python
