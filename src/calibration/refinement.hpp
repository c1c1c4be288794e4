#pragma once
// Geometry refinement: Levenberg–Marquardt fit of the detector geometry to
// control points that lie on known calibrant rings.
//
// Residuals are 2θ differences (radians) between each point's scattering
// angle under the current geometry and its ring's angle; the Jacobian is
// numerical (forward differences). Single-threaded: callers that need
// parallelism run several refinements side by side.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "poni/poni.hpp"

namespace velquist::calibration {

// Parameter vector order: the seven refinable PONI values. Pixel sizes come
// from the start geometry and are never refined.
enum ParamIndex : std::size_t {
  kDistance = 0,
  kPoni1 = 1,
  kPoni2 = 2,
  kRot1 = 3,
  kRot2 = 4,
  kRot3 = 5,
  kWavelength = 6,
};
constexpr std::size_t kNumParams = 7;

using FixFlags = std::array<bool, kNumParams>;  // true = held fixed

// Only the wavelength fixed.
FixFlags default_fix_flags();

// Fix flags from user names ("distance"/"dist", "poni1", "poni2", "rot1",
// "rot2", "rot3", "wavelength"/"wl", matched exactly); every unnamed
// parameter is free. Throws InvalidValue "unknown parameter '<name>' in fix list".
FixFlags fix_flags_from_names(const std::vector<std::string>& names);

// Control points in pixels (integer values are pixel centres); ring is the
// calibrant ring index, or none for automatic assignment.
struct ControlPoints {
  std::vector<double> d1;
  std::vector<double> d2;
  std::vector<std::optional<std::size_t>> ring;

  std::size_t size() const { return d1.size(); }
  void add(double a, double b, std::optional<std::size_t> k) {
    d1.push_back(a);
    d2.push_back(b);
    ring.push_back(k);
  }
};

struct Loss {
  enum class Kind { L2, Huber } kind = Kind::L2;
  double c = 0.0;  // Huber threshold, radians of 2θ

  static Loss l2() { return {}; }
  static Loss huber(double c_rad) { return {Kind::Huber, c_rad}; }
};

// A loss named by a string, already lower-cased: "l2", "lsq",
// "least_squares" or "huber" (c = 1e-3). Throws the unknown-loss message.
Loss loss_from_name(const std::string& lowered);
// A loss dict's "type", already lower-cased: "l2" or "huber" (then `c` must be
// given, and positive). Throws the unknown-type, missing-c or bad-c message.
Loss loss_from_dict_type(const std::string& lowered, std::optional<double> c);

struct RefineSettings {
  Loss loss;
  bool auto_assign = false;
  double assign_tol = 0.05;  // radians of 2θ
  std::size_t max_iter = 100;
  double tol = 1e-9;         // relative cost decrease that counts as converged
  FixFlags fixed = default_fix_flags();
};

struct CalibrationResult {
  poni::PoniParams poni;
  std::vector<std::optional<std::size_t>> assignments;
  std::vector<bool> inliers;
  std::size_t n_iter = 0;
  double chi2 = 0.0;     // radians², unweighted, over points with a valid ring
  double rms_rad = 0.0;
};

// A free parameter whose scaled Jacobian column norm is at most this
// fraction of the largest one is held at its current value for the step.
// Why 1e-6: columns come from forward differences with a relative step of
// 2^-26 ≈ 1.5e-8, so a few ulps of rounding in each residual (≈ 1e-15·|2θ|)
// show up as a column of about 2^26 · 1e-15 ≈ 1e-7 relative to the 2θ scale,
// and every parameter the residuals really depend on has a scaled column of
// the order of 2θ itself (0.01 to 1). The threshold sits above that noise
// and five orders below any genuine column. rot3 is the case it exists for:
// 2θ does not depend on it, and a damped step on its noise column would send
// it anywhere.
constexpr double kUndeterminedColumnRatio = 1e-6;

// Refine `start` against the control points and the calibrant's d-spacings
// (Å, ring order). Throws InvalidValue with the refinement messages.
CalibrationResult refine(const poni::PoniParams& start, const ControlPoints& points,
                         const std::vector<double>& d_spacings, const RefineSettings& settings);

// Ring angles 2θ_k (radians) at wavelength λ (metres), none outside the Bragg range.
std::vector<std::optional<double>> ring_angles(const std::vector<double>& d_spacings,
                                               double wavelength_m);

}  // namespace velquist::calibration
