#pragma once
// The small, slightly tilted detector of the engine tests.
#include "poni/poni.hpp"

namespace velquist::integration {

inline poni::PoniParams small_detector() {
  poni::PoniParams p;
  p.pixel1 = 1e-4;
  p.pixel2 = 1e-4;
  p.distance = 0.1;
  p.poni1 = 0.002;
  p.poni2 = 0.003;
  p.rot1 = 0.01;
  p.rot2 = -0.02;
  p.wavelength = 1e-10;
  return p;
}

}  // namespace velquist::integration
