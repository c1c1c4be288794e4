// Clipping a pixel's quadrilateral to a bin's rectangle. Vertex lists are
// compared exactly: with the rectangle's edges on the grid of the inputs,
// every crossing is exact in binary floating point.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "lut/builders.hpp"
#include "oracles/clip.hpp"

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

namespace {

// The textbook form: every pass copies its output. The clipping above must
// give the same vertices in the same order (hence the same areas, bit for
// bit) while skipping the copies of passes that keep every vertex.
std::vector<Vertex> textbook_clip(std::vector<Vertex> poly, double x_lo, double x_hi, double y_lo,
                                  double y_hi) {
  const double eps = 2.220446049250313e-16;
  for (int pass = 0; pass < 4 && !poly.empty(); ++pass) {
    const bool on_x = pass < 2;
    const double bound = pass == 0 ? x_lo : pass == 1 ? x_hi : pass == 2 ? y_lo : y_hi;
    auto coord = [&](const Vertex& v) { return on_x ? v.x : v.y; };
    auto inside = [&](const Vertex& v) { return pass % 2 == 0 ? coord(v) >= bound : coord(v) <= bound; };
    auto crossing = [&](const Vertex& p, const Vertex& q) {
      if (on_x) {
        if (std::fabs(q.x - p.x) < eps) return Vertex{bound, p.y};
        return Vertex{bound, p.y + (bound - p.x) / (q.x - p.x) * (q.y - p.y)};
      }
      if (std::fabs(q.y - p.y) < eps) return Vertex{p.x, bound};
      return Vertex{p.x + (bound - p.y) / (q.y - p.y) * (q.x - p.x), bound};
    };
    std::vector<Vertex> out;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Vertex& p = poly[i];
      const Vertex& q = poly[(i + 1) % poly.size()];
      if (inside(q)) {
        if (!inside(p)) out.push_back(crossing(p, q));
        out.push_back(q);
      } else if (inside(p)) {
        out.push_back(crossing(p, q));
      }
    }
    poly = out;
  }
  return poly;
}

TEST(Clip, MatchesTheTextbookPassesExactly) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(-1.0, 2.0);
  for (int n = 0; n < 20000; ++n) {
    Vertex q[4];
    for (Vertex& v : q) v = {u(rng), u(rng)};
    if (n % 4 == 1) q[2].x = q[1].x + 1e-17;  // a nearly vertical edge
    const double x_lo = u(rng) * 0.5, y_lo = u(rng) * 0.5;
    const double x_hi = x_lo + (n % 3 == 0 ? 3.0 : 0.4), y_hi = y_lo + 0.7;
    const std::vector<Vertex> want = textbook_clip({q[0], q[1], q[2], q[3]}, x_lo, x_hi, y_lo, y_hi);
    const std::vector<Vertex> got = clip_polygon_to_rect(q, x_lo, x_hi, y_lo, y_hi);
    ASSERT_EQ(got.size(), want.size()) << "case " << n;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].x, want[i].x) << "case " << n << " vertex " << i;
      ASSERT_EQ(got[i].y, want[i].y) << "case " << n << " vertex " << i;
    }
  }
}

}  // namespace
