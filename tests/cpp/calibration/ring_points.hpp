#pragma once
// Synthetic control points: exact positions on the calibrant rings of a known
// geometry, found by solving 2θ(point) = 2θ_k along rays from the PONI.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "calibration/point.hpp"
#include "calibration/random.hpp"
#include "calibration/refinement.hpp"
#include "oracles/refinement.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration::testing {

// A cubic calibrant's largest spacings (Å): CeO2-like, a = 5.411 Å.
inline std::vector<double> cubic_d_spacings() {
  const double a = 5.411;
  const int hkl2[] = {3, 4, 8, 11, 12, 16, 19, 20, 24, 27};
  std::vector<double> d;
  for (int s : hkl2) d.push_back(a / std::sqrt(static_cast<double>(s)));
  return d;
}

inline poni::PoniParams test_geometry(double distance = 0.1, double rot1 = 0.0, double rot2 = 0.0,
                                      double rot3 = 0.0) {
  poni::PoniParams p;
  p.pixel1 = p.pixel2 = 100e-6;
  p.distance = distance;
  p.poni1 = 0.1021;  // pixel (1020.5, 1002.5), near the middle of 2048 × 2048
  p.poni2 = 0.1003;
  p.rot1 = rot1;
  p.rot2 = rot2;
  p.rot3 = rot3;
  p.wavelength = 1e-10;
  return p;
}

// `per_ring` points on each ring that has an angle below `max_tth` rad,
// evenly spread in azimuth, with the ring index recorded. Points falling
// outside [0, size) pixels on either axis are dropped.
inline ControlPoints ring_points(const poni::PoniParams& g, const std::vector<double>& d,
                                 std::size_t per_ring, double size = 2048.0,
                                 double max_tth = 1.2) {
  ControlPoints pts;
  const auto angles = ring_angles(d, g.wavelength);
  const double c1 = g.poni1 / g.pixel1 - 0.5;  // PONI in point coordinates
  const double c2 = g.poni2 / g.pixel2 - 0.5;
  for (std::size_t k = 0; k < angles.size(); ++k) {
    if (!angles[k] || *angles[k] > max_tth) continue;
    const double target = *angles[k];
    for (std::size_t j = 0; j < per_ring; ++j) {
      const double phi = 6.283185307179586 * (static_cast<double>(j) + 0.25) / static_cast<double>(per_ring);
      auto f = [&](double rho) {
        return point_two_theta(g, c1 + rho * std::cos(phi), c2 + rho * std::sin(phi)) - target;
      };
      double lo = 0.0, hi = 4.0 * size;
      const double flo = f(lo);
      if ((flo < 0.0) == (f(hi) < 0.0)) continue;
      for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if ((f(mid) < 0.0) == (flo < 0.0)) lo = mid; else hi = mid;
      }
      const double p1 = c1 + lo * std::cos(phi), p2 = c2 + lo * std::sin(phi);
      if (p1 < 0.0 || p2 < 0.0 || p1 >= size || p2 >= size) continue;
      pts.add(p1, p2, k);
    }
  }
  return pts;
}

// The positions alone, as a peak list.
inline std::vector<Point> as_points(const ControlPoints& c) {
  std::vector<Point> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back({c.d1[i], c.d2[i]});
  return out;
}

// Normal deviates from a fixed seed (Box–Muller on SplitMix64), the same on
// every platform.
class Normal {
 public:
  explicit Normal(std::uint64_t seed) : rng_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(rng_.next() >> 11) + 0.5) / 9007199254740992.0;
    const double u2 = static_cast<double>(rng_.next() >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  SplitMix64 rng_;
};

// Ring peaks of a detector facing the beam, each moved along its radius from
// the PONI by `sigma_px` normal deviates: rings of that radial width.
inline std::vector<Point> wide_ring_peaks(const poni::PoniParams& g, double sigma_px, std::size_t per_ring,
                                          const std::vector<double>& d = cubic_d_spacings()) {
  auto peaks = as_points(ring_points(g, d, per_ring));
  const double c1 = g.poni1 / g.pixel1 - 0.5, c2 = g.poni2 / g.pixel2 - 0.5;
  Normal normal(77);
  for (Point& p : peaks) {
    const double r = std::hypot(p.d1 - c1, p.d2 - c2);
    const double shift = sigma_px * normal();
    p.d1 += shift * (p.d1 - c1) / r;
    p.d2 += shift * (p.d2 - c2) / r;
  }
  return peaks;
}

}  // namespace velquist::calibration::testing
