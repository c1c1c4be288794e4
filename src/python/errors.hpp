#pragma once
#include "python/common.hpp"

namespace velquist::python {

// Core errors → Python exceptions, registered once at import.
void register_error_translation();

}  // namespace velquist::python
