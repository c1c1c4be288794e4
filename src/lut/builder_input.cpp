#include "core/error.hpp"
#include "integration/integrator_core.hpp"
#include "lut/builders.hpp"

namespace velquist::lut {

PixelGeometry pixel_geometry(const integration::GeometryState& state, const poni::PoniParams& poni,
                             integration::RadialUnit unit) {
  PixelGeometry g;
  g.poni = poni;
  g.unit = unit;
  g.rows = state.rows;
  g.cols = state.cols;
  g.radial = state.radial;
  g.chi = state.chi;
  return g;
}

}  // namespace velquist::lut
