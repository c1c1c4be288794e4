#pragma once
// Python objects kept alive by threads that do not hold the interpreter lock.
//
// A batch uses the caller's arrays where they lie instead of copying them;
// the arrays must then live until the last thread reading them is done, and
// that thread may be a batch worker without the interpreter lock.
#include <memory>

#include "python/common.hpp"

namespace velquist::python {

// A shared owner of `object`. The last copy to go releases the reference:
// at once when that thread holds the interpreter lock, else through the
// interpreter's pending calls (the main thread drops it at its next
// chance). While the interpreter shuts down the reference is left behind.
std::shared_ptr<const void> keep_alive(py::object object);

}  // namespace velquist::python
