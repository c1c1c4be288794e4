/*
 * Exposes the library's worker pool to Python as two module functions: one reports the pool's
 * current thread count, the other converts its argument and asks the pool to take that size.
 */
#include "core/error.hpp"
#include "core/pool.hpp"
#include "python/convert.hpp"
#include "python/registration.hpp"

namespace velquist::python {

namespace {

const char* const pool_num_threads_doc = R"(pool_num_threads()
--

Get the current number of threads used for parallel processing.

Returns
-------
int
    Number of threads currently configured for parallel operations

Examples
--------
>>> import velquist
>>> velquist.pool_num_threads()
)";

const char* const set_pool_threads_doc = R"(set_pool_threads(threads)
--

Set the number of threads for parallel processing.

This affects all parallel operations in the library, including geometry
calculations and integration. It must be called before any parallel work
has run: the pool's size can be chosen only once.

Parameters
----------
threads : int
    Number of threads to use (must be > 0)

Raises
------
ValueError if thread count is invalid or cannot be set
)";

}  // namespace

void register_pool_functions(py::module_& m) {
  m.def("pool_num_threads", []() { return core::pool_num_threads(); }, pool_num_threads_doc);
  m.def(
      "set_pool_threads",
      [](py::handle threads) {
        // Converted first, so an argument that is not a usable size fails as a conversion error
        // before the pool is touched.
        const std::size_t n = convert::to_usize(threads, "threads");
        try {
          core::set_pool_threads(n);
        } catch (const Error& e) {
          throw InvalidValue(std::string("Failed to set pool threads: ") + e.what());
        }
      },
      py::arg("threads"), set_pool_threads_doc);
}

}  // namespace velquist::python
