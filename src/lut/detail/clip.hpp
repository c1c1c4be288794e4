#pragma once
// Sutherland–Hodgman clipping of a pixel's quadrilateral to an axis-aligned
// rectangle, on fixed stack buffers. Runs in the hot loop of the
// pixel-splitting builders: measure before changing.
//
// The weights of the tables are the areas these routines produce, so the
// arithmetic (which passes run, in which order, how a crossing is computed,
// the order of the shoelace sum) is part of the results: keep it.
#include <cmath>
#include <cstddef>

#include "lut/builders.hpp"
#include "lut/detail/binning.hpp"

namespace velquist::lut::detail {

// Each pass emits at most two vertices per input edge, so four passes over a
// quadrilateral (convex or not) never exceed 4·2⁴ = 64 vertices.
constexpr int kMaxClipVertices = 64;

struct Polygon {
  Vertex v[kMaxClipVertices];
  int n;
};

// Scratch polygons of one worker.
struct ClipBuffers {
  Polygon a, b, c, d;
};

// A polygon read cyclically from `start`: vertex i is v[(start + i) mod n].
// A pass that finds every vertex inside its half-plane emits the same
// vertices rotated by one; a ring records that rotation instead of copying.
struct Ring {
  const Vertex* v;
  int n;
  int start;
  const Vertex& operator[](int i) const {
    const int k = start + i;
    return v[k < n ? k : k - n];
  }
};

// Shoelace area ½ Σ (xᵢ·yᵢ₊₁ − xᵢ₊₁·yᵢ), summed from vertex 0 in order.
inline double shoelace(const Ring& r) {
  double s = 0.0;
  for (int i = 0; i < r.n; ++i) {
    const Vertex& p = r[i];
    const Vertex& q = r[i + 1 == r.n ? 0 : i + 1];
    s += p.x * q.y - q.x * p.y;
  }
  return 0.5 * s;
}

inline double shoelace(const Vertex* v, int n) { return shoelace(Ring{v, n, 0}); }

// One half-plane: coordinate kAxis (0 = x, 1 = y) ≥ bound when kLower, else
// ≤ bound; boundary points count as inside. Edges are (v0, v1) … (vₙ₋₁, v0);
// each edge emits the crossing when it enters or leaves, then its end point
// when that is inside. The result is `in` rotated by one when every vertex is
// inside, else a new polygon in `out`; n = 0 when nothing is left.
template <int kAxis, bool kLower>
inline Ring clip_pass(const Ring& in, Polygon& out, double bound) {
  auto coord = [](const Vertex& v) { return kAxis == 0 ? v.x : v.y; };
  auto inside = [&](const Vertex& v) { return kLower ? coord(v) >= bound : coord(v) <= bound; };
  auto crossing = [&](const Vertex& p, const Vertex& q) {
    // Nearly parallel edge: take the start point's other coordinate rather
    // than divide by almost nothing.
    if constexpr (kAxis == 0) {
      const double d = q.x - p.x;
      if (std::fabs(d) < kEps) return Vertex{bound, p.y};
      const double t = (bound - p.x) / d;
      return Vertex{bound, p.y + t * (q.y - p.y)};
    } else {
      const double d = q.y - p.y;
      if (std::fabs(d) < kEps) return Vertex{p.x, bound};
      const double t = (bound - p.y) / d;
      return Vertex{p.x + t * (q.x - p.x), bound};
    }
  };
  const int n = in.n;
  if (n == 0) return in;
  bool in_flag[kMaxClipVertices];
  bool all = true;
  for (int i = 0; i < n; ++i) {
    in_flag[i] = inside(in[i]);
    all = all && in_flag[i];
  }
  if (all) return Ring{in.v, n, in.start + 1 < n ? in.start + 1 : 0};
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const int j = i + 1 == n ? 0 : i + 1;
    if (in_flag[j]) {
      if (!in_flag[i]) out.v[m++] = crossing(in[i], in[j]);
      out.v[m++] = in[j];
    } else if (in_flag[i]) {
      out.v[m++] = crossing(in[i], in[j]);
    }
  }
  out.n = m;
  return Ring{out.v, m, 0};
}

// The two radial passes (x ≥ x_lo, then x ≤ x_hi) of a polygon that lives
// outside `buf`. The result lives in `in`'s storage, `buf.a` or `buf.b`.
inline Ring clip_x(const Ring& in, double x_lo, double x_hi, ClipBuffers& buf) {
  return clip_pass<0, false>(clip_pass<0, true>(in, buf.a, x_lo), buf.b, x_hi);
}

// The two azimuthal passes (y ≥ y_lo, then y ≤ y_hi), using `buf.c` and
// `buf.d` only, so that a result of clip_x can be reused for several cells.
inline Ring clip_y(const Ring& in, double y_lo, double y_hi, ClipBuffers& buf) {
  return clip_pass<1, false>(clip_pass<1, true>(in, buf.c, y_lo), buf.d, y_hi);
}

// True when every vertex lies in the rectangle (boundaries included). Then
// each of the four passes only rotates the vertex list by one, four rotations
// restore it, and the clipped area is exactly the quadrilateral's own area.
inline bool quad_inside(const Vertex (&q)[4], double x_lo, double x_hi, double y_lo, double y_hi) {
  bool in = true;
  for (const Vertex& v : q) in = in && v.x >= x_lo && v.x <= x_hi && v.y >= y_lo && v.y <= y_hi;
  return in;
}

}  // namespace velquist::lut::detail
