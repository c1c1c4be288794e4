// integrate_many against integrate: every outcome of a series is the outcome
// of its frame alone, to the bit, for every method and output, with and
// without a mask, for series longer than one pass and series of changing
// shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "integration/small_detector.hpp"

namespace velquist::integration {
namespace {

// The beam centre inside the frames, so that cakes meet the χ = ±π cut.
poni::PoniParams detector() {
  poni::PoniParams p = small_detector();
  p.poni2 = 0.0015;
  return p;
}

using Bits = std::vector<std::uint64_t>;
Bits bits(const std::vector<double>& v) {
  Bits b;
  for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
  return b;
}
Bits bits(const std::optional<std::vector<double>>& v) { return v ? bits(*v) : Bits{1, 0xdead}; }

// Every array of an outcome, as bits, in a fixed order.
std::vector<Bits> arrays_of(const Outcome& o) {
  if (const auto* r = std::get_if<Result1d>(&o)) {
    return {bits(r->radial), bits(r->intensity), bits(r->errors), bits(r->azimuthal_std), bits(r->count)};
  }
  if (const auto* r = std::get_if<Result2d>(&o)) {
    return {bits(r->intensity), bits(r->errors), bits(r->radial), bits(r->azimuthal), bits(r->count)};
  }
  const auto& r = std::get<RawResult1d>(o);
  return {bits(r.radial), bits(r.signal), bits(r.normalization), bits(r.count), bits(r.variance),
          bits(r.row_scale)};
}

struct Shape {
  std::size_t rows, cols;
};

// Frame f of a series: values that differ per frame, NaNs and negatives
// included.
std::vector<double> frame(Shape s, std::size_t f) {
  std::vector<double> v(s.rows * s.cols);
  for (std::size_t p = 0; p < v.size(); ++p) {
    v[p] = (p + f) % 97 == 3 ? NAN : 100.0 + std::sin(0.01 * p + 0.7 * f) * (30.0 + f) - (p % 53 == 0 ? 200.0 : 0.0);
  }
  return v;
}

struct RequestCase {
  const char* name;
  Request request;
};

Request with_counts(Request r) {
  r.counts = true;
  return r;
}

const std::vector<RequestCase>& requests() {
  static const std::vector<RequestCase> r = {
      {"means", Request::pattern(37, false)},
      {"means_errors", Request::pattern(37, true)},
      {"spread", Request::pattern(37, false, Output::Spread)},
      {"spread_errors", Request::pattern(37, true, Output::Spread)},
      {"raw", Request::pattern(37, false, Output::Raw)},
      {"raw_variance", Request::pattern(37, true, Output::Raw)},
      {"cake", Request::of_cake(20, 36, false)},
      {"cake_errors", Request::of_cake(20, 36, true)},
      {"cake_range", Request::of_cake(20, 12, true, AzimuthalRange{-1.0, 2.0})},
      {"means_counts", with_counts(Request::pattern(37, true))},
      {"cake_counts", with_counts(Request::of_cake(20, 12, false, AzimuthalRange{-1.0, 2.0}))},
  };
  return r;
}

struct MethodCase {
  const char* name;
  IntegrationMethod method;
};

const std::vector<MethodCase> kMethods = {
    {"histogram", {MethodKind::Histogram, 0}},
    {"counting", {MethodKind::Counting, 0}},
    {"pixel_split", {MethodKind::PixelSplit, 0}},
    {"supersampled", {MethodKind::Supersampled, 2}},
};

struct ManyCase {
  MethodCase method;
  RequestCase request;
  bool masked;
  bool ranged;  // a radial range that bounds every table and the histogram
};

class Many : public ::testing::TestWithParam<ManyCase> {};

// 11 frames (more than one pass of at most 8, and not a multiple of any
// pass length above 1), then a series whose shape changes and comes back.
const std::vector<std::vector<Shape>> kSeries = {
    std::vector<Shape>(11, Shape{40, 30}),
    {{40, 30}, {40, 30}, {25, 33}, {25, 33}, {25, 33}, {40, 30}, {12, 9}},
};

TEST_P(Many, SameBitsAsOneByOne) {
  const ManyCase& c = GetParam();
  for (const std::vector<Shape>& shapes : kSeries) {
    SCOPED_TRACE(std::to_string(shapes.size()) + " frames");
    IntegratorCore many(detector()), single(detector());
    for (IntegratorCore* core : {&many, &single}) {
      core->method = c.method.method;
      if (c.ranged) {
        core->radial_range = std::pair{0.02, 0.045};  // 2θ in radians, inside every shape's extent
        core->range_everywhere = true;
      }
    }
    std::vector<std::vector<double>> values;
    std::vector<ImageSlice> images;
    for (std::size_t f = 0; f < shapes.size(); ++f) values.push_back(frame(shapes[f], f));
    for (std::size_t f = 0; f < shapes.size(); ++f) images.push_back({values[f], shapes[f].rows, shapes[f].cols});
    // A mask fits one shape only: masked series keep their first shape.
    if (c.masked) {
      const Shape s = shapes.front();
      std::vector<std::uint8_t> m(s.rows * s.cols);
      for (std::size_t p = 0; p < m.size(); ++p) m[p] = p % 7 == 0 || (p > 100 && p < 160);
      auto mask = std::make_shared<const mask::Mask>(mask::Mask{m, s.rows, s.cols});
      many.mask = single.mask = mask;
      images.erase(std::remove_if(images.begin(), images.end(),
                                  [&](const ImageSlice& im) { return im.rows != s.rows || im.cols != s.cols; }),
                   images.end());
    }
    const Request& req = c.request.request;
    if (c.method.method.kind == MethodKind::Histogram && req.output == Output::Raw) {
      EXPECT_THROW(integrate_many(many, images, req), InvalidValue);
      continue;
    }
    const std::vector<Outcome> got = integrate_many(many, images, req);
    ASSERT_EQ(got.size(), images.size());
    for (std::size_t f = 0; f < images.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      EXPECT_EQ(arrays_of(got[f]), arrays_of(integrate(single, images[f], req)));
    }
  }
}

std::vector<ManyCase> many_cases() {
  std::vector<ManyCase> cases;
  for (const MethodCase& m : kMethods) {
    for (const RequestCase& r : requests()) {
      for (bool masked : {false, true}) {
        for (bool ranged : {false, true}) cases.push_back({m, r, masked, ranged});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Engine, Many, ::testing::ValuesIn(many_cases()),
                         [](const ::testing::TestParamInfo<ManyCase>& info) {
                           return std::string(info.param.method.name) + "_" + info.param.request.name +
                                  (info.param.masked ? "_masked" : "") + (info.param.ranged ? "_ranged" : "");
                         });

TEST(Many, RefusesWhatIntegrateRefuses) {
  IntegratorCore core(detector());
  std::vector<double> v(12, 1.0);
  const std::vector<ImageSlice> good = {{v, 3, 4}}, bad = {{v, 3, 4}, {v, 5, 5}};
  EXPECT_THROW(integrate_many(core, good, Request::pattern(0, false)), InvalidValue);
  EXPECT_THROW(integrate_many(core, bad, Request::pattern(5, false)), InvalidValue);
  EXPECT_TRUE(integrate_many(core, {}, Request::pattern(5, false)).empty());
}

}  // namespace
}  // namespace velquist::integration
