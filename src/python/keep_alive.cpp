#include "python/keep_alive.hpp"

#include <chrono>
#include <thread>

namespace velquist::python {

namespace {

int drop_reference(void* object) {
  Py_DECREF(static_cast<PyObject*>(object));
  return 0;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void release(PyObject* object) noexcept {
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  // Taking the lock here could end this thread inside the interpreter while
  // it shuts down; a pending call never blocks. The pending-call queue is
  // short: while it is full, wait for the main thread to empty it.
  for (int attempt = 0; attempt < 1000 && !finalizing(); ++attempt) {
    if (Py_AddPendingCall(drop_reference, object) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::shared_ptr<const void> keep_alive(py::object object) {
  // Should the control block fail to allocate, shared_ptr runs the deleter,
  // so the reference is dropped exactly once either way.
  PyObject* raw = object.release().ptr();
  return std::shared_ptr<const void>(raw,
                                     [](const void* p) { release(static_cast<PyObject*>(const_cast<void*>(p))); });
}

}  // namespace velquist::python
