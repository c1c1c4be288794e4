#include "python/errors.hpp"

#include <new>

#include "core/error.hpp"

namespace velquist::python {

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const IoError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const Error& e) {
      // Invalid values and internal failures alike reach users as ValueError
      // carrying the core's message; the object stays usable.
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    }
  });
}

}  // namespace velquist::python
