// A table build that is asked to stop throws before anything is cached, and
// leaves the core as usable as before.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/stop.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"

namespace velquist::integration {
namespace {

// Row-major image with values 100 + 30·sin(0.01·p), so every bin gets non-constant data.
frame::Image ramp(std::size_t rows, std::size_t cols) {
  frame::Image im;
  im.rows = rows;
  im.cols = cols;
  im.values.resize(rows * cols);
  for (std::size_t p = 0; p < im.values.size(); ++p) im.values[p] = 100.0 + std::sin(0.01 * p) * 30.0;
  return im;
}

// Untilted detector; the PONI lies inside the 40 × 30 image.
poni::PoniParams detector() {
  poni::PoniParams p;
  p.pixel1 = p.pixel2 = 1e-4;
  p.distance = 0.1;
  p.poni1 = 0.002;
  p.poni2 = 0.003;
  p.wavelength = 1e-10;
  return p;
}

// 1-D integration into 50 bins without errors.
Result1d pattern(IntegratorCore& core, const frame::Image& image) {
  return std::get<Result1d>(integrate(core, slice_of(image), Request::pattern(50, false)));
}

// 2-D integration into 20 × 12 bins without errors.
Result2d cake(IntegratorCore& core, const frame::Image& image) {
  return std::get<Result2d>(integrate(core, slice_of(image), Request::of_cake(20, 12, false)));
}

TEST(StoppedTableBuild, CachesNothingAndTheNextCallIsWhole) {
  const frame::Image image = ramp(40, 30);
  IntegratorCore core(detector());
  core::StopFlag stop;
  // The stop is requested before the scope exists, so the first table build sees it.
  stop.request();
  {
    const core::StopScope scope(&stop);
    EXPECT_THROW(pattern(core, image), core::Stopped);
    EXPECT_THROW(cake(core, image), core::Stopped);
  }
  // Both table slots stay empty after the stopped builds.
  EXPECT_TRUE(core.lut_1d().empty());
  EXPECT_TRUE(core.lut_2d().empty());
  IntegratorCore fresh(detector());
  // Results after the stop match a fresh core exactly.
  EXPECT_EQ(pattern(core, image).intensity, pattern(fresh, image).intensity);
  EXPECT_EQ(cake(core, image).intensity, cake(fresh, image).intensity);
}

}  // namespace
}  // namespace velquist::integration
