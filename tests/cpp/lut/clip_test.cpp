// Clipping a pixel's quadrilateral to a bin's rectangle. Vertex lists are
// compared exactly: with the rectangle's edges on the grid of the inputs,
// every crossing is exact in binary floating point.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "lut/builders.hpp"

namespace {

using velquist::lut::Vertex;
using velquist::lut::clip_polygon_to_rect;
using velquist::lut::polygon_area;

struct ClipCase {
  const char* name;
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
  Vertex quad[4];
  double x_lo, x_hi, y_lo, y_hi;
  std::vector<Vertex> expected;
  double area;
};

class Clip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clip, GivesExpectedPolygon) {
  const ClipCase& c = GetParam();
  const std::vector<Vertex> got = clip_polygon_to_rect(c.quad, c.x_lo, c.x_hi, c.y_lo, c.y_hi);
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].x, c.expected[i].x) << "vertex " << i;
    EXPECT_EQ(got[i].y, c.expected[i].y) << "vertex " << i;
  }
  EXPECT_EQ(polygon_area(got.data(), got.size()), c.area);
}

// A unit square, counter-clockwise.
#define SQUARE {{0, 0}, {1, 0}, {1, 1}, {0, 1}}

INSTANTIATE_TEST_SUITE_P(
    Lut, Clip,
    ::testing::Values(
        // Wholly inside: four rotations by one vertex restore the input order.
        ClipCase{"inside", SQUARE, -1, 2, -1, 2, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.0},
        ClipCase{"touching_boundaries_is_inside", SQUARE, 0, 1, 0, 1,
                 {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.0},
        ClipCase{"outside_left", SQUARE, 2, 3, 0, 1, {}, 0.0},
        ClipCase{"outside_above", SQUARE, 0, 1, 1.5, 2, {}, 0.0},
        ClipCase{"crossing_right_half", SQUARE, 0.5, 2, -1, 2,
                 {{0.5, 1}, {0.5, 0}, {1, 0}, {1, 1}}, 0.5},
        ClipCase{"crossing_corner_quarter", SQUARE, 0.5, 2, 0.5, 2,
                 {{1, 1}, {0.5, 1}, {0.5, 0.5}, {1, 0.5}}, 0.25},
        ClipCase{"strip_inside_square", SQUARE, 0.25, 0.75, -1, 2,
                 {{0.25, 1}, {0.25, 0}, {0.75, 0}, {0.75, 1}}, 0.5},
        // A diagonal edge: the crossing is interpolated along it.
        ClipCase{"diagonal_edge", {{0, 0}, {2, 0}, {2, 2}, {0, 0}}, 1, 3, -1, 3,
                 {{1, 1}, {1, 0}, {2, 0}, {2, 2}}, 1.5},
        // An edge whose extent across the boundary is below one epsilon
        // takes the start point's other coordinate, (0, 0), instead of the
        // interpolated (0, 0.5).
        ClipCase{"nearly_parallel_edge", {{-1e-17, 0}, {1e-17, 1}, {1, 1}, {1, 0}}, 0, 2, -1, 2,
                 {{1, 0}, {0, 0}, {0, 0}, {1e-17, 1}, {1, 1}}, -1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clip, SelfCrossingQuadStaysWithinBuffers) {
  // A bow-tie: the passes may emit more than 8 vertices; the result must stay
  // a closed polygon inside the rectangle.
  const Vertex bow[4] = {{0, 0}, {4, 4}, {4, 0}, {0, 4}};
  const std::vector<Vertex> got = clip_polygon_to_rect(bow, 1, 3, 1, 3);
  ASSERT_GE(got.size(), 3u);
  for (const Vertex& v : got) {
    EXPECT_GE(v.x, 1.0);
    EXPECT_LE(v.x, 3.0);
    EXPECT_GE(v.y, 1.0);
    EXPECT_LE(v.y, 3.0);
  }
}

}  // namespace
