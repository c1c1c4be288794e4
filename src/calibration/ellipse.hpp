#pragma once
// Algebraic ellipse fitting and RANSAC ellipse detection on peak clouds.
// Coordinates are (x, y) = (d1, d2) in pixels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/point.hpp"
#include "calibration/random.hpp"

namespace velquist::calibration {

struct EllipseFit {
  // A x² + B xy + C y² + D x + E y + F = 0 with A > 0 and F = ±1.
  std::array<double, 6> conic{};
  Point center;             // geometric centre (d1, d2)
  double semi_major = 0.0;  // pixels
  double semi_minor = 0.0;  // pixels
  // Direction of the major axis, from the d1 axis towards d2, in (−π/2, π/2].
  double theta = 0.0;

  // First-order (Sampson) distance |Q| / |∇Q| in pixels; +∞ where the
  // gradient vanishes.
  double distance(double x, double y) const;

  // semi_major / max(semi_minor, 1e-12).
  double axis_ratio() const;

  // "EllipseFit(center=(x0, y0), semi=(a, b), theta=t)".
  std::string repr() const;
};

// Centre, semi-axes and direction of a conic, after normalising it to
// A > 0. Nothing unless it is a real ellipse.
std::optional<EllipseFit> ellipse_from_conic(std::array<double, 6> conic);

// Least-squares fit of A x² + B xy + C y² + D x + E y = 1 (F = −1, then
// normalised to A > 0). Nothing for fewer than 5 points, a singular system or
// a conic that is not a real ellipse.
std::optional<EllipseFit> fit_ellipse(std::span<const Point> points);

struct RansacSettings {
  double inlier_threshold = 1.5;        // pixels; inlier when distance < this
  std::size_t min_inliers = 10;
  std::size_t max_iterations = 2000;    // 5-point samples per ellipse search
  std::size_t max_ellipses = 12;        // cap before merging
  std::optional<double> max_axis_ratio; // none: no eccentricity test
  double dedupe_center_dist = 5.0;      // pixels
  double dedupe_size_rel = 0.02;
  std::uint64_t rng_seed = kRansacDefaultSeed;
};

struct RansacResult {
  std::vector<EllipseFit> ellipses;                   // by semi_major, smallest first
  std::vector<std::optional<std::size_t>> assignments;  // per input point
};

// Find ellipses one by one (most supported first, removing their points),
// merge near-duplicates, sort by size. Deterministic for a given seed.
RansacResult ransac_ellipses(std::span<const Point> points, const RansacSettings& settings);

}  // namespace velquist::calibration
