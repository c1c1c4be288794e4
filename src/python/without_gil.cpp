#include "python/without_gil.hpp"

namespace velquist::python::detail {

void run_without_gil(void (*run)(void*), void* work) {
  py::gil_scoped_release nogil;
  run(work);
}

}  // namespace velquist::python::detail
