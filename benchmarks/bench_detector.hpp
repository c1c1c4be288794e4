#pragma once
// The detector every C++ benchmark measures: 2048 × 2048 pixels of 75 µm,
// 0.2 m from the sample, beam centre in the middle, a small tilt, 1 Å X-rays.
#include "poni/poni.hpp"

namespace velquist::bench {

inline poni::PoniParams detector() {
  poni::PoniParams p;
  p.pixel1 = p.pixel2 = 75e-6;
  p.distance = 0.2;
  p.poni1 = p.poni2 = 1024 * 75e-6;
  p.rot1 = 0.02;
  p.rot2 = -0.01;
  p.wavelength = 1e-10;
  return p;
}

}  // namespace velquist::bench
