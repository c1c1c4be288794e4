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
  Polygon a, b, c;
};

// Shoelace area ½ Σ (xᵢ·yᵢ₊₁ − xᵢ₊₁·yᵢ), summed from vertex 0 in order.
inline double shoelace(const Vertex* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const Vertex& p = v[i];
    const Vertex& q = v[i + 1 == n ? 0 : i + 1];
    s += p.x * q.y - q.x * p.y;
  }
  return 0.5 * s;
}

// One half-plane: coordinate kAxis (0 = x, 1 = y) ≥ bound when kLower, else
// ≤ bound; boundary points count as inside. Edges are (v0, v1) … (vₙ₋₁, v0);
// each edge emits the crossing when it enters or leaves, then its end point
// when that is inside.
template <int kAxis, bool kLower>
inline int clip_pass(const Vertex* in, int n, Vertex* out, double bound) {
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
  int m = 0;
  bool p_in = inside(in[0]);
  for (int i = 0; i < n; ++i) {
    const Vertex& p = in[i];
    const Vertex& q = in[i + 1 == n ? 0 : i + 1];
    const bool q_in = inside(q);
    if (q_in) {
      if (!p_in) out[m++] = crossing(p, q);
      out[m++] = q;
    } else if (p_in) {
      out[m++] = crossing(p, q);
    }
    p_in = q_in;
  }
  return m;
}

// The two radial passes (x ≥ x_lo, then x ≤ x_hi); `tmp` is scratch.
inline void clip_x(const Vertex* in, int n, double x_lo, double x_hi, Polygon& tmp, Polygon& out) {
  tmp.n = clip_pass<0, true>(in, n, tmp.v, x_lo);
  out.n = tmp.n == 0 ? 0 : clip_pass<0, false>(tmp.v, tmp.n, out.v, x_hi);
}

// The two azimuthal passes (y ≥ y_lo, then y ≤ y_hi).
inline void clip_y(const Polygon& in, double y_lo, double y_hi, Polygon& tmp, Polygon& out) {
  tmp.n = in.n == 0 ? 0 : clip_pass<1, true>(in.v, in.n, tmp.v, y_lo);
  out.n = tmp.n == 0 ? 0 : clip_pass<1, false>(tmp.v, tmp.n, out.v, y_hi);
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
