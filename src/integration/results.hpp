#pragma once
// The engine hands back the patterns the histogram and the tables produce.
#include "pattern/results.hpp"

namespace velquist::integration {

using pattern::RawResult1d;
using pattern::Result1d;
using pattern::Result2d;

}  // namespace velquist::integration
