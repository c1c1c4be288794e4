// The feeder thread of a streaming batch over a Python iterator.
//
// It is the only batch thread that touches Python objects. It holds the
// interpreter lock only to advance the iterator and to check one item, and
// releases it while it copies an array and waits for room in the work queue,
// so the consumer and every other Python thread keep running while the
// workers are busy. Arrays from an iterator are copied (unlike those of a
// list): a producer may well hand out the same buffer again, refilled, for
// its next item. An array nobody else can reach (see sole_owner) cannot be
// refilled, and is used where it lies.
//
// While the interpreter shuts down, taking the lock back ends this thread
// from inside the interpreter (by unwinding it). So no object on this
// thread's stack may touch Python in its destructor, and nothing here catches
// that unwinding: only std::exception is ever caught.
#include <string>
#include <thread>

#include "batch/image_buffers.hpp"
#include "python/batch.hpp"
#include "python/convert.hpp"
#include "python/keep_alive.hpp"

namespace velquist::python {

namespace {

std::string iter_name(std::size_t i) { return "iter[" + std::to_string(i) + "]"; }

// "Type: message" of the pending Python exception, which is cleared.
std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  py::object t = py::reinterpret_steal<py::object>(type);
  py::object v = py::reinterpret_steal<py::object>(value);
  py::object tb = py::reinterpret_steal<py::object>(trace);
  std::string name = "Exception";
  std::string text;
  try {
    name = py::str(t.attr("__name__"));
  } catch (const py::error_already_set&) {
  }
  try {
    text = py::str(v);
  } catch (const py::error_already_set&) {
    text = "<str() failed>";
  }
  return name + ": " + text;
}

// Whether the iterator's reference to `obj` (just returned by __next__) is
// the only way to it, so that nobody can write into the array while the
// workers read it: a plain ndarray (no subclass with state of its own) that
// owns its data (no base whose memory others may share, and no view on it,
// which would hold a reference), with no other reference and no weak
// reference (through which someone could get it back). With the
// interpreter lock held, nothing can take a new reference meanwhile.
bool sole_owner(PyObject* obj) {
  if (Py_REFCNT(obj) != 1) return false;
  if (Py_TYPE(obj) != py::detail::npy_api::get().PyArray_Type_) return false;
  const auto* a = py::detail::array_proxy(obj);
  if (a->base != nullptr || !(a->flags & py::detail::npy_api::NPY_ARRAY_OWNDATA_)) return false;
  const Py_ssize_t weak_list = Py_TYPE(obj)->tp_weaklistoffset;
  return weak_list <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + weak_list) == nullptr;
}

batch::WorkItem failed_item(std::size_t i, std::string text) {
  return batch::WorkItem{i, batch::ErrorNotice{iter_name(i), std::move(text)}};
}

// One item of the iterator as work, with the interpreter lock held. `last`
// ends the input after this item: an exception of the iterator, or an item
// that is neither a path nor a usable array, is delivered as a failed result
// for this index and nothing more is read. An array of which the stream
// holds the only reference (`sole`) is borrowed: the item owns that
// reference. Any other array is only referred to, and `array` receives a new
// reference to it: the caller copies it (own_copy) without the lock and then
// drops the reference.
batch::WorkItem convert_item(py::handle value, std::size_t i, bool sole, bool& last, PyObject*& array) {
  if (convert::is_path_kind(value)) {
    std::string why;
    std::optional<std::string> path = convert::try_path(value, why);
    if (!path) {
      last = true;
      return failed_item(i, "Iterator item " + std::to_string(i) + " is not a usable path: " + why);
    }
    return batch::WorkItem{i, batch::FilePath{std::move(*path)}};
  }
  if (!convert::is_float64_matrix(value)) {
    last = true;
    return failed_item(i, "Iterator item " + std::to_string(i) +
                              " must be a file path (str) or a 2D float64 numpy array");
  }
  const convert::ArrayRef a = convert::to_f64_matrix(value, "images");
  try {
    convert::check_row_major(a, "float64");
  } catch (py::error_already_set& e) {
    last = true;
    return failed_item(i, py::str(e.value()));
  }
  if (!convert::is_borrowable(a)) {
    last = true;
    return failed_item(i, "Iterator item " + std::to_string(i) +
                              " array must be contiguous: The given array is not contiguous or is misaligned.");
  }
  batch::ImageRef image{iter_name(i), {{static_cast<const double*>(a.array.data()), a.rows * a.cols}, a.rows, a.cols},
                        nullptr};
  if (sole) {
    image.owner = keep_alive(py::reinterpret_borrow<py::object>(value));
    image.owner_follows_result = true;
  }
  batch::WorkItem item{i, std::move(image)};
  if (!sole) array = py::object(a.array).release().ptr();
  return item;
}

// The item with its referred-to array copied into an image of its own; an
// item that cannot be copied (out of memory) ends the input as a failure.
void own_copy(batch::WorkItem& item, bool& last, batch::ImageBuffers& buffers) {
  auto& ref = std::get<batch::ImageRef>(item.payload);
  try {
    ref = buffers.copy(ref.name, ref.slice);
  } catch (const std::exception& e) {
    last = true;
    item.payload = batch::ErrorNotice{ref.name, e.what()};
  }
}

// The next work item, or nullopt when the iterator is exhausted. With the
// interpreter lock held; never throws.
std::optional<batch::WorkItem> next_item(PyObject* iterator, std::size_t i, bool& last, PyObject*& array) {
  try {
    PyObject* obj = PyIter_Next(iterator);
    if (!obj) {
      if (!PyErr_Occurred()) return std::nullopt;
      last = true;
      return failed_item(i, "error: " + take_python_error());
    }
    const bool sole = sole_owner(obj);  // before any reference of ours is added
    const py::object value = py::reinterpret_steal<py::object>(obj);
    return convert_item(value, i, sole, last, array);
  } catch (const std::exception& e) {
    // Out of memory while copying, or a conversion that raised unexpectedly.
    PyErr_Clear();
    last = true;
    try {
      return failed_item(i, e.what());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

void feed(PyObject* iterator, batch::WorkSender queue, std::shared_ptr<batch::ImageBuffers> buffers) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  for (std::size_t i = 0;; ++i) {
    bool last = false;
    PyObject* array = nullptr;  // the item's array while it is copied
    std::optional<batch::WorkItem> item = next_item(iterator, i, last, array);
    if (!item) break;
    bool queued = false;
    PyThreadState* state = PyEval_SaveThread();
    try {
      if (array) own_copy(*item, last, *buffers);
      queued = queue.push(std::move(*item));  // waits while the queue is full
    } catch (const std::exception&) {
    }
    item.reset();
    PyEval_RestoreThread(state);
    Py_XDECREF(array);
    if (!queued || last) break;  // no worker left, or the input ended here
  }
  Py_DECREF(iterator);
  PyGILState_Release(gil);
  queue.reset();  // closes the queue: workers drain it and stop
}

}  // namespace

void start_feeder(py::object iterator, batch::WorkSender queue, std::size_t in_flight) {
  auto buffers = batch::ImageBuffers::shared();
  buffers->keep(in_flight);
  PyObject* owned = iterator.release().ptr();
  try {
    std::thread(feed, owned, std::move(queue), std::move(buffers)).detach();
  } catch (...) {
    Py_DECREF(owned);
    throw;
  }
}

}  // namespace velquist::python
