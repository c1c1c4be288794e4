// BatchResult and BatchIterator.
#include "python/batch.hpp"
#include "python/convert.hpp"
#include "python/registration.hpp"
#include "python/without_gil.hpp"

namespace velquist::python {

namespace {

const char* const batch_result_doc = R"(Result of a single file in a batch integration.

# Attributes
* `filename` - The file path as given, or "array[i]" / "iter[i]" for in-memory images
* `result` - The IntegrationResult if the integration succeeded, else None
* `error` - The error message if the integration failed, else None
)";

// These one-line docstrings use the same text-signature form as the Integrator methods: name and
// parameters, then "--", then the help text.
const char* const is_ok_doc = "is_ok($self)\n--\n\nCheck if the integration was successful.";
const char* const is_err_doc = "is_err($self)\n--\n\nCheck if the integration failed.";

const char* const batch_iterator_doc = R"(Iterator for streaming batch integration results.

Yields BatchResult objects as each file completes processing.
Use this for memory-efficient processing of large batches.

# Example
```python
for result in integrator.batch1d_iter(paths, 1000):
    if result.is_err():
        print(result.filename, result.error)
```
)";

// Raises RuntimeError with the message, the same error type ObjectAccess uses for its borrow
// conflicts.
[[noreturn]] void borrowed(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  throw py::error_already_set();
}

// Marks the iterator as held by __next__ for the call's duration.
class NextGuard {
 public:
  // A set flag means __next__ is already running on this iterator, for instance re-entered from a
  // signal handler it lets run, and the second call is refused; the destructor clears the flag on
  // every exit, exceptions included.
  explicit NextGuard(bool& flag) : flag_(flag) {
    if (flag_) borrowed("Already borrowed");
    flag_ = true;
  }
  ~NextGuard() { flag_ = false; }
  NextGuard(const NextGuard&) = delete;
  NextGuard& operator=(const NextGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// The error is passed on as is; a result that is not 1-D is taken as 2-D and given the batch's bin
// counts, which 1-D results never use.
PyBatchResult to_batch_result(batch::BatchRecord&& record, std::size_t n_radial, std::size_t n_azimuthal) {
  PyBatchResult out;
  out.filename = std::move(record.filename);
  out.error = std::move(record.error);
  if (record.result) {
    if (auto* r1 = std::get_if<integration::Result1d>(&*record.result)) {
      out.result = result_1d(std::move(*r1));
    } else {
      out.result = result_2d(std::move(std::get<integration::Result2d>(*record.result)), n_radial, n_azimuthal);
    }
  }
  return out;
}

std::optional<PyBatchResult> PyBatchIterator::next() {
  NextGuard guard(in_next_);
  for (;;) {
    if (ended_) return std::nullopt;
    // Results that arrived early and were held back are handed out first, without waiting on the
    // channel.
    if (auto ready = reorder_.take_ready()) {
      return to_batch_result(std::move(ready->record), n_radial_, n_azimuthal_);
    }
    std::optional<batch::Message> message;
    bool closed = false;
    {
      // Batch threads never need the interpreter lock; other Python threads
      // run while we wait.
      py::gil_scoped_release nogil;
      // Waits at most kSignalPoll; an empty message with closed unset means the wait timed out.
      message = receiver_.recv_for(kSignalPoll, closed);
    }
    if (closed) {
      // The end is sticky: ended_ makes every later call return nullopt at once, and the receiver
      // is dropped.
      ended_ = true;
      receiver_.reset();
      return std::nullopt;
    }
    if (!message) {
      // Between waits, the signal handlers run (Ctrl-C). Nothing was taken
      // from the channel, so after a handler raises the iterator goes on
      // where it stood.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      continue;
    }
    // The message's credit goes back when the result has become Python's.
    const std::size_t index = message->index;
    // accept returns a result only for the next expected index and holds any other back: if
    // messages arrive as 1 then 0, item 1 is stored, item 0 is returned, and the following call
    // gets 1 from take_ready.
    if (auto r = reorder_.accept(index, std::move(*message))) {
      return to_batch_result(std::move(r->record), n_radial_, n_azimuthal_);
    }
  }
}

// __next__ releases the interpreter lock while it waits, so another Python thread can read the
// properties meanwhile; they fail instead of reading state the waiting call is changing.
void PyBatchIterator::check_readable() const {
  if (in_next_) borrowed("Already mutably borrowed");
}

std::uint64_t PyBatchIterator::total() const {
  check_readable();
  return total_;
}

std::uint64_t PyBatchIterator::completed() const {
  check_readable();
  // Counts results already handed out in input order, not frames the workers have finished.
  return reorder_.next_index();
}

std::optional<double> PyBatchIterator::progress() const {
  check_readable();
  if (total_ == 0) return std::nullopt;
  // For example, 25 results handed out of a total of 100 gives 0.25.
  return static_cast<double>(reorder_.next_index()) / static_cast<double>(total_);
}

void register_batch_result(py::module_& m) {
  py::class_<PyBatchResult> cls(m, "BatchResult", batch_result_doc);
  cls.def_property_readonly(
      "filename", [](const PyBatchResult& r) { return convert::path_to_str(r.filename); }, "The file path or array label.");
  cls.def_property_readonly(
      "result",
      [](const PyBatchResult& r) -> py::object {
        if (!r.result) return py::none();
        return py::cast(PyIntegrationResult(*r.result));  // a new object on every access
      },
      "The IntegrationResult if successful, None if failed.");
  cls.def_property_readonly(
      "error", [](const PyBatchResult& r) { return r.error; }, "The error message if failed, None if successful.");
  cls.def("is_ok", [](const PyBatchResult& r) { return r.result.has_value(); }, is_ok_doc);
  cls.def("is_err", [](const PyBatchResult& r) { return r.error.has_value(); }, is_err_doc);
  cls.def("__repr__", [](const PyBatchResult& r) {
    // The label is shown as stored, while the filename property goes through path_to_str.
    if (!r.error) return "BatchResult(" + r.filename + ", ok)";
    return "BatchResult(" + r.filename + ", error=" + *r.error + ")";
  });
}

void register_batch_iterator(py::module_& m) {
  py::class_<PyBatchIterator> cls(m, "BatchIterator", batch_iterator_doc);
  cls.def("__iter__", [](py::object self) { return self; }, "__iter__($self)\n--\n\n");
  cls.def(
      "__next__",
      [](PyBatchIterator& self) {
        std::optional<PyBatchResult> r = self.next();
        // The end of the stream becomes StopIteration, which ends a for loop over the iterator.
        if (!r) throw py::stop_iteration();
        return std::move(*r);
      },
      "__next__($self)\n--\n\n");
  cls.def_property_readonly("total", &PyBatchIterator::total, "Get the total number of files being processed.");
  cls.def_property_readonly("completed", &PyBatchIterator::completed, "Get the number of files processed so far.");
  cls.def_property_readonly(
      "progress", &PyBatchIterator::progress,
      "Get the progress as a fraction (0.0 to 1.0).\n\nReturns None when the total is unknown (e.g., generator input).");
}

}  // namespace velquist::python
