// Integrator.batch1d / batch2d / batch1d_iter / batch2d_iter.
#include "python/batch.hpp"
#include "python/keep_alive.hpp"

#include <string>
#include <vector>

#include "core/error.hpp"
#include "python/convert.hpp"
#include "python/without_gil.hpp"

namespace velquist::python {

namespace {

// The first line of each docstring, then "--" and a blank line, is the CPython text-signature
// form: inspect.signature reads the parameter list from it, $self marks the bound object, and the
// rest becomes the help text.
const char* const batch1d_doc =
    R"(batch1d($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)
--

Perform batch 1D integration.

This is the recommended batch API: it returns a list of BatchResult objects,
each holding an IntegrationResult (with optional error estimates) or the
reason its image failed. Failures of single images never raise.

# Arguments
* `images` - List of TIFF file paths, or list of 2D float64 numpy arrays
* `n_points` - Number of radial bins (must be > 0)
* `errors` - Whether to compute Poisson error estimates (default: False)
* `num_workers` - Number of worker threads (default: about one per num_threads processors, leaving one share free)
* `num_threads` - Threads per worker for the integration itself (default: 2)
* `azimuthal_std` - Also compute the weighted azimuthal spread of each bin (keyword only, default: False)

# Returns
List of BatchResult, one per image, in input order

# Example
```python
results = integrator.batch1d(paths, 1000, errors=True)
for r in results:
    if r.is_ok():
        print(r.filename, r.result.intensity[:5])
    else:
        print(r.filename, r.error)
```
)";

// Unlike batch1d, this method takes only file paths: its argument goes through to_path_list, so a
// list of arrays is not accepted here.
const char* const batch2d_doc =
    R"(batch2d($self, tiff_paths, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, num_threads=None)
--

Perform batch 2D integration with unified result type.

# Arguments
* `tiff_paths` - List of TIFF file paths
* `n_radial` - Number of radial bins
* `n_azimuthal` - Number of azimuthal bins
* `errors` - Whether to compute Poisson error estimates (default: False)
* `azimuthal_range` - Optional (min, max) azimuth in radians
* `num_workers` - Number of worker threads (default: about one per num_threads processors, leaving one share free)
* `num_threads` - Threads per worker for the integration itself (default: 2)

# Returns
List of BatchResult, one per file, in input order; each result is a 2D
IntegrationResult with n_radial and n_azimuthal set

# Example
```python
results = integrator.batch2d(paths, 500, 360)
cakes = [r.result.intensity for r in results if r.is_ok()]
```
)";

const char* const batch1d_iter_doc =
    R"(batch1d_iter($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)
--

Perform streaming batch 1D integration.

Returns a BatchIterator that yields BatchResult objects in input order as
each frame completes. It is more memory-efficient than batch1d for large
batches. `images` may be a list of paths, a list of 2D float64 numpy arrays,
or any iterable or generator yielding paths or arrays.

The iterator has the properties `total`, `completed` and `progress`. With a
generator (or any iterable that is not a list of paths or arrays) `total`
is 0 and `progress` returns None.

# Arguments
* `images` - List of paths, list of arrays, or an iterable/generator of either
* `n_points` - Number of radial bins (must be > 0)
* `errors` - Whether to compute Poisson error estimates (default: False)
* `num_workers` - Number of worker threads (default: about one per num_threads processors, leaving one share free)
* `num_threads` - Threads per worker for the integration itself (default: 2)
* `azimuthal_std` - Also compute the weighted azimuthal spread of each bin (keyword only, default: False)

# Returns
BatchIterator yielding BatchResult objects

# Example
```python
it = integrator.batch1d_iter(frame_generator(), 1000)
for r in it:
    print(r.filename, it.completed)
```
)";

const char* const batch2d_iter_doc =
    R"(batch2d_iter($self, images, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, num_threads=None)
--

Perform streaming batch 2D integration.

Returns a BatchIterator that yields BatchResult objects in input order as
each frame completes. It is more memory-efficient than batch2d for large
batches. `images` may be a list of paths, a list of 2D float64 numpy arrays,
or any iterable or generator yielding paths or arrays.

The iterator has the properties `total`, `completed` and `progress`. With a
generator (or any iterable that is not a list of paths or arrays) `total`
is 0 and `progress` returns None.

# Arguments
* `images` - List of paths, list of arrays, or an iterable/generator of either
* `n_radial` - Number of radial bins
* `n_azimuthal` - Number of azimuthal bins
* `errors` - Whether to compute Poisson error estimates (default: False)
* `azimuthal_range` - Optional (min, max) azimuth in radians
* `num_workers` - Number of worker threads (default: about one per num_threads processors, leaving one share free)
* `num_threads` - Threads per worker for the integration itself (default: 2)

# Returns
BatchIterator yielding BatchResult objects

# Example
```python
for r in integrator.batch2d_iter(paths, 500, 360):
    print(r)
```
)";

constexpr const char* kUnusableImages =
    "images must be a list of file paths, a list of numpy arrays, or an iterable/generator";

// Spread selects the output that adds the weighted azimuthal spread of each bin to the means;
// without it only the means are requested.
batch::Request request_1d(std::size_t n_points, bool errors, bool spread) {
  auto request = integration::Request::pattern(n_points, errors,
                                               spread ? integration::Output::Spread : integration::Output::Means);
  integration::check_request(request);  // refused before any thread starts
  return request;
}

batch::Request request_2d(std::size_t n_radial, std::size_t n_azimuthal, bool errors,
                          const std::optional<std::pair<double, double>>& range) {
  // The Python (min, max) pair in radians becomes an AzimuthalRange field by field; with no range
  // the optional stays empty and is passed on as is.
  std::optional<integration::AzimuthalRange> radians;
  if (range) radians = integration::AzimuthalRange{range->first, range->second};
  return integration::Request::of_cake(n_radial, n_azimuthal, errors, radians);
}

// Every array checked, in list order, before anything starts. The images are
// used where they lie: `owner` (null when the call outlives the work) keeps
// them alive for the workers.
std::vector<batch::ImageRef> borrow_arrays(const std::vector<convert::ArrayRef>& arrays,
                                           const std::shared_ptr<const void>& owner) {
  // Sized up front and filled slot by slot, so image i always comes from array i and its label
  // "array[i]" matches its position in the list.
  std::vector<batch::ImageRef> images(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const convert::ArrayRef& a = arrays[i];
    // The first array that fails, by index, raises for the whole call, and the message names that
    // index, for example "Array 2 must be contiguous".
    convert::check_row_major(a, "float64");
    if (!convert::is_borrowable(a)) {
      throw InvalidValue("Array " + std::to_string(i) +
                         " must be contiguous: The given array is not contiguous or is misaligned.");
    }
    batch::ImageRef& image = images[i];
    image.name = "array[" + std::to_string(i) + "]";
    // No copy is made: the slice points at the array's own buffer with rows*cols values, so a 100
    // by 200 array gives a span of 20000 doubles read in row-major order.
    image.slice = {{static_cast<const double*>(a.array.data()), a.rows * a.cols}, a.rows, a.cols};
    // Every image gets a copy of the same shared pointer, so the arrays stay referenced until the
    // last image and every other holder have let go of it.
    image.owner = owner;
  }
  return images;
}

// An owner of every array of the list, for workers that outlive the call.
std::shared_ptr<const void> keep_arrays(const std::vector<convert::ArrayRef>& arrays) {
  // One tuple holds a new reference to each array; a tuple created with a size starts with empty
  // slots, which the loop fills.
  py::tuple all(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // PyTuple_SET_ITEM steals the reference and releases no old one, so release() hands over the
    // reference made by the py::object copy and leaves nothing to decrement here.
    PyTuple_SET_ITEM(all.ptr(), static_cast<Py_ssize_t>(i), py::object(arrays[i].array).release().ptr());
  }
  // The shared pointer from keep_alive owns the tuple; borrow_arrays puts it into each image and
  // the iterator keeps it as its inputs.
  return keep_alive(std::move(all));
}

py::list to_python(std::vector<batch::BatchRecord>&& records, const batch::Request& request) {
  // A list created with a size starts with empty slots; PyList_SET_ITEM steals the released
  // reference into slot i, so each result is owned once, by the list.
  py::list out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The request's bin counts go with every record; to_batch_result uses them only for 2-D
    // results and ignores them for 1-D ones.
    py::object r = py::cast(to_batch_result(std::move(records[i]), request.n_radial, request.n_azimuthal));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), r.release().ptr());
  }
  return out;
}

// The input of a streaming call: a list of paths, a list of arrays, or an
// iterator over anything else that can be iterated.
struct StreamInput {
  std::optional<convert::BatchImageInput> list;
  py::object iterator;
};

StreamInput recognise_stream_input(py::handle images) {
  StreamInput in;
  // A list is tried first, so a list of paths or arrays keeps a known total and its own stream
  // instead of going through the feeder thread.
  in.list = convert::try_batch_image_input(images);
  if (in.list) return in;
  // PyObject_GetIter gives a new reference, or null with a Python error pending when the object
  // cannot be iterated.
  PyObject* it = PyObject_GetIter(images.ptr());
  if (!it) {
    // The pending error is cleared so that the InvalidValue raised next carries its own message
    // rather than meeting an error already set.
    PyErr_Clear();
    throw InvalidValue(kUnusableImages);
  }
  // Stealing takes over GetIter's reference without adding one, so the iterator is released
  // exactly once, by whoever ends up owning the object.
  in.iterator = py::reinterpret_steal<py::object>(it);
  return in;
}

// A feeder thread over the iterator and queue workers behind it.
batch::ResultReceiver stream_iterator(const batch::CoreHandle& core, py::object iterator,
                                      const batch::Request& request, batch::ThreadCounts counts) {
  auto [queue_in, queue_out] = batch::open_work_queue(counts.workers);
  // Queued items, a group in work per worker, and the one being copied.
  const std::size_t in_flight = counts.workers * (2 + batch::kSeriesImages) + 1;
  // Buffers for in_flight images are kept for copying; with 4 workers that is 4 * (2 +
  // kSeriesImages) + 1. The feeder thread takes the iterator and the sending end, and this returns
  // without waiting for any item.
  start_feeder(std::move(iterator), std::move(queue_in), in_flight);
  return batch::start_queue_workers(core, std::move(queue_out), request, counts);
}

}  // namespace

// Each method checks the thread, converts every argument and builds the request and thread counts
// before taking a shared borrow of the integrator, so a bad argument raises without the borrow
// ever being held.
void add_batch_methods(py::class_<PyIntegrator>& cls) {
  cls.def(
      "batch1d",
      [](PyIntegrator& self, py::handle images, py::handle n_points, py::handle errors, py::handle num_workers,
         py::handle num_threads, py::handle azimuthal_std) {
        self.access.check_thread();
        // The whole input is converted here, so a list that to_batch_image_input cannot use raises
        // before any work starts.
        const convert::BatchImageInput input = convert::to_batch_image_input(images, "images");
        const std::size_t n = convert::to_usize(n_points, "n_points");
        const bool with_errors = convert::to_bool(errors, "errors");
        const auto workers = convert::to_optional_usize(num_workers, "num_workers");
        const auto threads = convert::to_optional_usize(num_threads, "num_threads");
        const bool spread = convert::to_bool(azimuthal_std, "azimuthal_std");
        const batch::Request request = request_1d(n, with_errors, spread);
        const batch::ThreadCounts counts = batch::resolve_thread_counts(workers, threads);
        // The shared borrow lasts to the end of the lambda, also while the interpreter lock is
        // released, so an exclusive access attempted meanwhile fails with "Already borrowed"
        // instead of changing the core under the workers.
        auto shared = self.access.shared();
        const auto& core = self.core();
        // Paths run on worker threads with the resolved counts; the lock is released for the whole
        // run and taken back before the records become Python objects.
        if (const auto* paths = std::get_if<convert::BatchPaths>(&input)) {
          return to_python(
              without_gil([&] { return batch::run_paths(core, paths->paths, request, counts); }), request);
        }
        // The arrays outlive the call: the work runs within it.
        const std::vector<batch::ImageRef> borrowed =
            borrow_arrays(std::get<convert::BatchArrays>(input).arrays, nullptr);
        // Arrays go to run_images, which takes the core itself and no thread counts; their buffers
        // are read in place while the lock is released.
        return to_python(without_gil([&] { return batch::run_images(*core, borrowed, request); }), request);
      },
      py::arg("images"), py::arg("n_points"), py::arg("errors") = false, py::arg("num_workers") = py::none(),
      py::arg("num_threads") = py::none(), py::kw_only(), py::arg("azimuthal_std") = false, batch1d_doc);

  cls.def(
      "batch2d",
      [](PyIntegrator& self, py::handle tiff_paths, py::handle n_radial, py::handle n_azimuthal, py::handle errors,
         py::handle azimuthal_range, py::handle num_workers, py::handle num_threads) {
        self.access.check_thread();
        // The paths become owned strings, which remain valid while the interpreter lock is
        // released.
        const std::vector<std::string> paths = convert::to_path_list(tiff_paths, "tiff_paths");
        const std::size_t nr = convert::to_usize(n_radial, "n_radial");
        const std::size_t na = convert::to_usize(n_azimuthal, "n_azimuthal");
        const bool with_errors = convert::to_bool(errors, "errors");
        const auto range = convert::to_optional_pair(azimuthal_range, "azimuthal_range");
        const auto workers = convert::to_optional_usize(num_workers, "num_workers");
        const auto threads = convert::to_optional_usize(num_threads, "num_threads");
        const batch::ThreadCounts counts = batch::resolve_thread_counts(workers, threads);
        const batch::Request request = request_2d(nr, na, with_errors, range);
        auto shared = self.access.shared();
        const auto& core = self.core();
        // Both bin counts reach to_python through the request, so each returned 2-D result carries
        // the cake's shape.
        return to_python(without_gil([&] { return batch::run_paths(core, paths, request, counts); }), request);
      },
      py::arg("tiff_paths"), py::arg("n_radial"), py::arg("n_azimuthal"), py::arg("errors") = false,
      py::arg("azimuthal_range") = py::none(), py::arg("num_workers") = py::none(),
      py::arg("num_threads") = py::none(), batch2d_doc);

  cls.def(
      "batch1d_iter",
      [](PyIntegrator& self, py::handle images, py::handle n_points, py::handle errors, py::handle num_workers,
         py::handle num_threads, py::handle azimuthal_std) {
        self.access.check_thread();
        const std::size_t n = convert::to_usize(n_points, "n_points");
        const bool with_errors = convert::to_bool(errors, "errors");
        const auto workers = convert::to_optional_usize(num_workers, "num_workers");
        const auto threads = convert::to_optional_usize(num_threads, "num_threads");
        const bool spread = convert::to_bool(azimuthal_std, "azimuthal_std");
        const batch::Request request = request_1d(n, with_errors, spread);
        const batch::ThreadCounts counts = batch::resolve_thread_counts(workers, threads);
        // Recognising the input may call the object's __iter__, which is Python code; it runs
        // before the borrow is taken.
        StreamInput input = recognise_stream_input(images);
        auto shared = self.access.shared();
        // An iterator or generator has no known total, so 0 is passed and progress returns None;
        // 1-D results need no bin counts, hence the zeros.
        if (!input.list) {
          return PyBatchIterator(stream_iterator(self.core(), std::move(input.iterator), request, counts), 0,
                                 0, 0);
        }
        if (const auto* paths = std::get_if<convert::BatchPaths>(&*input.list)) {
          // With a list of paths the total is the list's length, so progress can report a
          // fraction.
          return PyBatchIterator(batch::stream_paths(self.core(), paths->paths, request, counts),
                                 paths->paths.size(), 0, 0);
        }
        const auto& arrays = std::get<convert::BatchArrays>(*input.list).arrays;
        // The owner is made before borrowing so each image holds it, and the iterator holds it
        // too; the arrays stay alive until both the iterator and the workers are done with them.
        std::shared_ptr<const void> owner = keep_arrays(arrays);
        std::vector<batch::ImageRef> borrowed = borrow_arrays(arrays, owner);
        const std::size_t total = borrowed.size();
        // The 1-D array stream runs through stream_images_1d, which takes no thread counts; the
        // 2-D one below uses stream_images_queued with them.
        return PyBatchIterator(batch::stream_images_1d(self.core(), std::move(borrowed), request), total, 0, 0,
                               std::move(owner));
      },
      py::arg("images"), py::arg("n_points"), py::arg("errors") = false, py::arg("num_workers") = py::none(),
      py::arg("num_threads") = py::none(), py::kw_only(), py::arg("azimuthal_std") = false, batch1d_iter_doc);

  cls.def(
      "batch2d_iter",
      [](PyIntegrator& self, py::handle images, py::handle n_radial, py::handle n_azimuthal, py::handle errors,
         py::handle azimuthal_range, py::handle num_workers, py::handle num_threads) {
        self.access.check_thread();
        const std::size_t nr = convert::to_usize(n_radial, "n_radial");
        const std::size_t na = convert::to_usize(n_azimuthal, "n_azimuthal");
        const bool with_errors = convert::to_bool(errors, "errors");
        const auto range = convert::to_optional_pair(azimuthal_range, "azimuthal_range");
        const auto workers = convert::to_optional_usize(num_workers, "num_workers");
        const auto threads = convert::to_optional_usize(num_threads, "num_threads");
        const batch::ThreadCounts counts = batch::resolve_thread_counts(workers, threads);
        StreamInput input = recognise_stream_input(images);
        const batch::Request request = request_2d(nr, na, with_errors, range);
        auto shared = self.access.shared();
        if (!input.list) {
          // nr and na go to the iterator, so every 2-D result it yields carries the cake's shape;
          // the 1-D methods pass zeros instead.
          return PyBatchIterator(stream_iterator(self.core(), std::move(input.iterator), request, counts), 0,
                                 nr, na);
        }
        if (const auto* paths = std::get_if<convert::BatchPaths>(&*input.list)) {
          return PyBatchIterator(batch::stream_paths(self.core(), paths->paths, request, counts),
                                 paths->paths.size(), nr, na);
        }
        const auto& arrays = std::get<convert::BatchArrays>(*input.list).arrays;
        std::shared_ptr<const void> owner = keep_arrays(arrays);
        std::vector<batch::ImageRef> borrowed = borrow_arrays(arrays, owner);
        const std::size_t total = borrowed.size();
        return PyBatchIterator(batch::stream_images_queued(self.core(), std::move(borrowed), request, counts),
                               total, nr, na, std::move(owner));
      },
      py::arg("images"), py::arg("n_radial"), py::arg("n_azimuthal"), py::arg("errors") = false,
      py::arg("azimuthal_range") = py::none(), py::arg("num_workers") = py::none(),
      py::arg("num_threads") = py::none(), batch2d_iter_doc);
}

}  // namespace velquist::python
