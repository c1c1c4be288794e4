/*
 * Fits the seven geometry values to control points with a damped Gauss–Newton
 * (Levenberg–Marquardt) loop. refine checks the input, then builds a Problem that precomputes each
 * point's detector position and caches ring angles for the last wavelength seen. Each attempt
 * takes the Jacobian by forward differences at the current parameters and holds columns that are
 * only rounding noise. It then solves the damped, weighted normal equations and scores the trial
 * after re-running ring assignment. A lower cost is accepted and lowers the damping, while a
 * higher one raises it. The small parsers turn user names into fix flags and losses.
 */
#include "calibration/refinement.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>

#include "calibration/calibrant.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Damping starts here, halves after each accepted step down to kMinDamping, and grows tenfold
// after each rejected step; passing kMaxDamping ends the fit.
constexpr double kStartDamping = 1e-3;
constexpr double kMinDamping = 1e-12;
constexpr double kMaxDamping = 1e12;
// Smallest pivot magnitude solve accepts; anything smaller is reported as a singular
// normal-equations matrix.
constexpr double kPivotMin = 1e-300;
// Forward-difference step relative to the parameter scale: 2^-26, the square
// root of the double precision epsilon.
constexpr double kJacobianStep = 1.4901161193847656e-8;

using Params = std::array<double, kNumParams>;
using Assignment = std::vector<std::optional<std::size_t>>;

// The order matches ParamIndex, so with_params reads each value back from the same slot.
Params to_params(const poni::PoniParams& p) {
  return {p.distance, p.poni1, p.poni2, p.rot1, p.rot2, p.rot3, p.wavelength};
}

// p is taken by value: every field outside Params, the pixel sizes included, comes from the
// geometry passed in.
poni::PoniParams with_params(poni::PoniParams p, const Params& v) {
  p.distance = v[kDistance];
  p.poni1 = v[kPoni1];
  p.poni2 = v[kPoni2];
  p.rot1 = v[kRot1];
  p.rot2 = v[kRot2];
  p.rot3 = v[kRot3];
  p.wavelength = v[kWavelength];
  return p;
}

// Into (−π, π]. Accepted steps move angles by a few radians at most; the
// remainder only guards against an absurd value turning the loops endless.
double wrap_angle(double a) {
  if (!std::isfinite(a)) return a;
  // For a = 1000 the remainder brings a into [−π, π] first, so each while loop below runs at most
  // once.
  if (std::fabs(a) > 64.0 * std::numbers::pi) a = std::remainder(a, kTwoPi);
  while (a > std::numbers::pi) a -= kTwoPi;
  while (a <= -std::numbers::pi) a += kTwoPi;
  return a;
}

// Residuals, weights and cost of one parameter set under one assignment.
// Buffers are reused from one evaluation to the next: a refinement runs
// F + 1 of them per attempt.
struct Evaluation {
  std::vector<double> r;      // 0 for points without a valid ring
  std::vector<double> w;      // 0 for points without a valid ring
  std::vector<char> valid;    // the point has a ring whose angle exists
  double cost = 0.0;

  // assign resets every slot because evaluate writes only the points that have a valid ring; the
  // others must read back as 0.
  void resize(std::size_t n) {
    r.assign(n, 0.0);
    w.assign(n, 0.0);
    valid.assign(n, 0);
    cost = 0.0;
  }
};

// Holds references to refine's arguments, so it must not outlive them; its caches are the
// per-point detector positions and the ring angles of the last wavelength.
class Problem {
 public:
  Problem(const poni::PoniParams& start, const ControlPoints& points,
          const std::vector<double>& d_spacings, const RefineSettings& settings)
      : start_(start), points_(points), d_(d_spacings), s_(settings),
        x1_(points.size()), x2_(points.size()) {
    // The pixel sizes are never refined: each point's position on the
    // detector, before the PONI is subtracted, is the same in every pass.
    for (std::size_t i = 0; i < points.size(); ++i) {
      x1_[i] = (points.d1[i] + 0.5) * start.pixel1;
      x2_[i] = (points.d2[i] + 0.5) * start.pixel2;
    }
  }

  // The working assignment at p: the points' own rings, plus the nearest ring
  // within assign_tol for the others when auto-assignment is on.
  Assignment assign(const Params& p) {
    // Each call starts again from the given rings, so an automatic choice made at one geometry is
    // never carried into the next.
    Assignment a = points_.ring;
    if (!s_.auto_assign) return a;
    const poni::PoniParams g = with_params(start_, p);
    const geometry::Rotation rot(g);
    const auto& angles = angles_at(p[kWavelength]);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i]) continue;
      const double tth = tth_of(rot, g, i);
      std::optional<std::size_t> best;
      double best_diff = 0.0;
      for (std::size_t k = 0; k < angles.size(); ++k) {
        if (!angles[k]) continue;
        const double diff = std::fabs(*angles[k] - tth);
        // Strict less-than keeps the lowest ring index when two rings are equally near.
        if (!best || diff < best_diff) {
          best = k;
          best_diff = diff;
        }
      }
      // With assign_tol 0.05, a nearest ring 0.03 rad away is taken; one 0.06 away leaves the
      // point unassigned, and evaluate then gives it weight 0.
      if (best && best_diff <= s_.assign_tol) a[i] = best;
    }
    return a;
  }

  // Residuals, weights and cost at p: one pass over the points.
  void evaluate(const Params& p, const Assignment& a, Evaluation& e) {
    const std::size_t n = points_.size();
    e.resize(n);
    const poni::PoniParams g = with_params(start_, p);
    const geometry::Rotation rot(g);
    const auto& angles = angles_at(p[kWavelength]);
    for (std::size_t i = 0; i < n; ++i) {
      // Points with no ring, a ring index past the list, or a ring with no angle at this
      // wavelength keep r = w = 0 and valid = 0.
      if (!a[i] || *a[i] >= angles.size() || !angles[*a[i]]) continue;
      const double r = tth_of(rot, g, i) - *angles[*a[i]];
      double w = 1.0;
      // Huber by reweighting: beyond c, w = c/|r|, so w·r² = c·|r| grows only linearly; with c =
      // 1e-3 and r = 4e-3, w = 0.25 and the cost term is 4e-6 instead of 1.6e-5.
      if (s_.loss.kind == Loss::Kind::Huber && r != 0.0 && !(std::fabs(r) <= s_.loss.c)) {
        w = s_.loss.c / std::fabs(r);
      }
      e.r[i] = r;
      e.w[i] = w;
      e.valid[i] = 1;
      e.cost += w * r * r;
    }
  }

  // Residuals only (0 where a point has no valid ring), for a Jacobian column.
  void residuals(const Params& p, const Assignment& a, double* r) {
    // Writes all n entries, so the previous column's values never linger in the shared Jacobian
    // buffer; it applies no weights and keeps the caller's assignment.
    const std::size_t n = points_.size();
    const poni::PoniParams g = with_params(start_, p);
    const geometry::Rotation rot(g);
    const auto& angles = angles_at(p[kWavelength]);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = 0.0;
      if (!a[i] || *a[i] >= angles.size() || !angles[*a[i]]) continue;
      r[i] = tth_of(rot, g, i) - *angles[*a[i]];
    }
  }

 private:
  // The same operations as peak_two_theta, with the pixel-size products precomputed once in x1_
  // and x2_.
  double tth_of(const geometry::Rotation& rot, const poni::PoniParams& g, std::size_t i) const {
    double t1, t2, t3;
    rot.lab(x1_[i] - g.poni1, x2_[i] - g.poni2, t1, t2, t3);
    return geometry::two_theta(t1, t2, t3);
  }

  // Ring angles move only with the wavelength, which most refinements hold.
  const std::vector<std::optional<double>>& angles_at(double wavelength) {
    // The bit patterns are compared, so only the identical double reuses the cache; the Jacobian
    // step on the wavelength forces a recompute.
    if (!angles_wavelength_ || std::bit_cast<std::uint64_t>(*angles_wavelength_) !=
                                   std::bit_cast<std::uint64_t>(wavelength)) {
      angles_ = ring_angles(d_, wavelength);
      angles_wavelength_ = wavelength;
    }
    return angles_;
  }

  // These are references, not copies, so the caller's objects must stay alive and unchanged while
  // the Problem is used.
  const poni::PoniParams& start_;
  const ControlPoints& points_;
  const std::vector<double>& d_;
  const RefineSettings& s_;
  std::vector<double> x1_, x2_;
  std::vector<std::optional<double>> angles_;
  std::optional<double> angles_wavelength_;
};

// Solve A x = b (n × n, row-major) by Gaussian elimination with partial
// pivoting: largest magnitude in the column, first row on ties.
std::vector<double> solve(std::vector<double> A, std::vector<double> b, std::size_t n) {
  // A and b are taken by value and overwritten: A becomes upper triangular and b is transformed
  // with it.
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t piv = col;
    double best = std::fabs(A[col * n + col]);
    for (std::size_t r = col + 1; r < n; ++r) {
      const double v = std::fabs(A[r * n + col]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // The negated comparison rejects NaN pivots as well as tiny ones.
    if (!(best >= kPivotMin)) throw InvalidValue("normal-equations matrix is singular");
    if (piv != col) {
      for (std::size_t c = 0; c < n; ++c) std::swap(A[col * n + c], A[piv * n + c]);
      std::swap(b[col], b[piv]);
    }
    for (std::size_t r = col + 1; r < n; ++r) {
      const double f = A[r * n + col] / A[col * n + col];
      if (f == 0.0) continue;
      for (std::size_t c = col; c < n; ++c) A[r * n + c] -= f * A[col * n + c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n, 0.0);
  // Back substitution; i-- > 0 counts i from n−1 down to 0 without unsigned wrap-around.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= A[i * n + c] * x[c];
    x[i] = s / A[i * n + i];
  }
  return x;
}

}  // namespace

FixFlags default_fix_flags() {
  // A value-initialised array is all false, so every parameter except the wavelength is free.
  FixFlags f{};
  f[kWavelength] = true;
  return f;
}

FixFlags fix_flags_from_names(const std::vector<std::string>& names) {
  FixFlags f{};
  // A repeated name sets the same flag again and is not an error.
  for (const std::string& name : names) {
    if (name == "distance" || name == "dist") {
      f[kDistance] = true;
    } else if (name == "poni1") {
      f[kPoni1] = true;
    } else if (name == "poni2") {
      f[kPoni2] = true;
    } else if (name == "rot1") {
      f[kRot1] = true;
    } else if (name == "rot2") {
      f[kRot2] = true;
    } else if (name == "rot3") {
      f[kRot3] = true;
    } else if (name == "wavelength" || name == "wl") {
      f[kWavelength] = true;
    } else {
      throw InvalidValue("unknown parameter '" + name + "' in fix list");
    }
  }
  return f;
}

Loss loss_from_name(const std::string& lowered) {
  if (lowered == "l2" || lowered == "lsq" || lowered == "least_squares") return Loss::l2();
  if (lowered == "huber") return Loss::huber(1e-3);
  throw InvalidValue("unknown loss '" + lowered +
                     "'; use 'l2' or 'huber' or a dict like {type:'huber', c:1e-3}");
}

Loss loss_from_dict_type(const std::string& lowered, std::optional<double> c) {
  if (lowered == "l2") return Loss::l2();
  if (lowered == "huber") {
    if (!c) throw InvalidValue("huber loss needs 'c' (rad)");
    // A threshold that is not positive gives every point weight 0 (or NaN),
    // which the solver could only report as "0 effective points".
    if (!(*c > 0.0)) throw InvalidValue("huber loss 'c' must be positive (rad)");
    return Loss::huber(*c);
  }
  throw InvalidValue("unknown loss type '" + lowered + "'");
}

std::vector<std::optional<double>> ring_angles(const std::vector<double>& d_spacings,
                                               double wavelength_m) {
  std::vector<std::optional<double>> out(d_spacings.size());
  // Entries line up with d_spacings by index, so a ring index addresses both lists.
  for (std::size_t k = 0; k < d_spacings.size(); ++k) out[k] = ring_two_theta(wavelength_m, d_spacings[k]);
  return out;
}

CalibrationResult refine(const poni::PoniParams& start, const ControlPoints& points,
                         const std::vector<double>& d_spacings, const RefineSettings& settings) {
  const std::size_t n = points.size();
  if (n == 0) throw InvalidValue("no control points provided");
  if (!(start.wavelength > 0.0) || !std::isfinite(start.wavelength)) {
    throw InvalidValue("wavelength must be positive and finite");
  }
  const std::size_t n_rings = d_spacings.size();
  // Checked before any geometry is built: every explicit ring must name a d-spacing, and a point
  // without a ring is allowed only when auto-assignment can give it one.
  for (std::size_t i = 0; i < n; ++i) {
    if (points.ring[i] && *points.ring[i] >= n_rings) {
      throw InvalidValue("point " + std::to_string(i) + " references ring " +
                         std::to_string(*points.ring[i]) + " but calibrant has only " +
                         std::to_string(n_rings) + " rings");
    }
    if (!points.ring[i] && !settings.auto_assign) {
      throw InvalidValue("point " + std::to_string(i) +
                         " has no ring assigned but auto_assign_rings is off");
    }
  }

  // Parameter indices in ParamIndex order; Jacobian column c belongs to parameter free[c].
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < kNumParams; ++k) {
    if (!settings.fixed[k]) free.push_back(k);
  }
  const std::size_t F = free.size();

  Problem problem(start, points, d_spacings, settings);
  Params p = to_params(start);
  Assignment assignment = problem.assign(p);
  Evaluation cur, next;
  problem.evaluate(p, assignment, cur);
  // Only points with a usable ring at the start count: with the wavelength fixed, F = 6, so 10
  // points of which 4 have no reachable ring just pass.
  std::size_t effective = 0;
  for (double w : cur.w) effective += w > 0.0 ? 1 : 0;
  if (effective < F) {
    throw InvalidValue("underdetermined: " + std::to_string(effective) + " effective points < " +
                       std::to_string(F) + " free parameters");
  }

  double lambda = kStartDamping;
  // With max_iter 0 the loop never runs and n_iter reports 1; otherwise it stays max_iter unless a
  // break sets it.
  std::size_t n_iter = settings.max_iter == 0 ? 1 : settings.max_iter;
  std::vector<double> jac(F * n);  // column-major: jac[c * n + i]
  for (std::size_t attempt = 0; attempt < settings.max_iter; ++attempt) {
    core::throw_if_stopped();
    // Per-parameter scale with floors: 1 cm for distance and PONI, 1 rad for rotations, 1e-11 for
    // wavelength. It sets the difference step, so distance 0.1 gives h ≈ 1.5e-9, and it also
    // scales the column norms below.
    const Params scale = {std::max(std::fabs(p[kDistance]), 0.01),
                          std::max(std::fabs(p[kPoni1]), 0.01),
                          std::max(std::fabs(p[kPoni2]), 0.01),
                          1.0,
                          1.0,
                          1.0,
                          std::max(std::fabs(p[kWavelength]), 1e-11)};
    for (std::size_t c = 0; c < F; ++c) {
      const std::size_t k = free[c];
      const double h = scale[k] * kJacobianStep;
      Params q = p;
      q[k] = p[k] + h;
      double* column = &jac[c * n];
      problem.residuals(q, assignment, column);
      // Forward difference against cur.r, the residuals at p under the same assignment.
      for (std::size_t i = 0; i < n; ++i) column[i] = (column[i] - cur.r[i]) / h;
    }

    // Hold the parameters the residuals cannot determine (see
    // kUndeterminedColumnRatio): their columns are rounding noise.
    std::vector<double> norm(F, 0.0);
    double largest = 0.0;
    for (std::size_t c = 0; c < F; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (cur.w[i] == 0.0) continue;
        // Multiplying by the scale makes column norms comparable across metres, radians and
        // wavelength units; only points with nonzero weight count.
        const double v = jac[c * n + i] * scale[free[c]];
        s += v * v;
      }
      norm[c] = std::sqrt(s);
      if (norm[c] > largest) largest = norm[c];
    }
    std::vector<std::size_t> active;  // positions in `free` that move this step
    for (std::size_t c = 0; c < F; ++c) {
      // When every column is zero or the largest is not finite, nothing is held and all free
      // parameters move.
      if (largest > 0.0 && std::isfinite(largest) && norm[c] <= kUndeterminedColumnRatio * largest) {
        continue;
      }
      active.push_back(c);
    }

    const std::size_t m = active.size();
    std::vector<double> A(m * m, 0.0), g(m, 0.0);
    // Builds JᵀWJ and JᵀWr over the active columns, with weights from the current evaluation.
    for (std::size_t i = 0; i < n; ++i) {
      const double w = cur.w[i];
      if (w == 0.0) continue;
      for (std::size_t a = 0; a < m; ++a) {
        const double wja = w * jac[active[a] * n + i];
        g[a] += wja * cur.r[i];
        for (std::size_t b = 0; b < m; ++b) A[a * m + b] += wja * jac[active[b] * n + i];
      }
    }
    for (std::size_t a = 0; a < m; ++a) {
      // The diagonal is scaled by 1 + λ rather than increased, so a small λ gives nearly a
      // Gauss–Newton step and a large λ a short step along each parameter's own gradient.
      A[a * m + a] *= 1.0 + lambda;
      g[a] = -g[a];
    }
    const std::vector<double> delta = solve(std::move(A), std::move(g), m);

    Params trial = p;
    for (std::size_t a = 0; a < m; ++a) trial[free[active[a]]] = p[free[active[a]]] + delta[a];
    // The trial is reassigned before scoring, so with auto-assignment its cost may cover a
    // different set of points than cur.cost.
    Assignment trial_assignment = problem.assign(trial);
    problem.evaluate(trial, trial_assignment, next);

    if (next.cost < cur.cost) {
      // Only rotations the step moved are wrapped: fixed and held ones come
      // back exactly as given.
      for (std::size_t a = 0; a < m; ++a) {
        const std::size_t k = free[active[a]];
        if (k == kRot1 || k == kRot2 || k == kRot3) trial[k] = wrap_angle(trial[k]);
      }
      const double previous = cur.cost;
      p = trial;
      assignment = std::move(trial_assignment);
      std::swap(cur, next);
      // The fit stops when the relative decrease is below tol: previous 1e-6 and a new cost
      // smaller by 5e-16 give 5e-10 < 1e-9.
      if ((previous - cur.cost) / std::max(previous, 1e-300) < settings.tol) {
        n_iter = attempt + 1;
        break;
      }
      lambda = std::max(lambda / 2.0, kMinDamping);
    } else {
      // A rejection leaves p, the assignment and cur unchanged, so the next attempt rebuilds the
      // same Jacobian with a larger λ; from 1e-3, sixteen rejections in a row exceed 1e12.
      lambda *= 10.0;
      if (lambda > kMaxDamping) {
        n_iter = attempt + 1;
        break;
      }
    }
  }

  CalibrationResult out;
  out.poni = with_params(start, p);
  std::size_t valid = 0;
  double sum = 0.0;
  // chi2 and rms are unweighted sums over the points valid at the last accepted evaluation,
  // whatever the loss.
  for (std::size_t i = 0; i < n; ++i) {
    if (!cur.valid[i]) continue;
    ++valid;
    sum += cur.r[i] * cur.r[i];
  }
  out.chi2 = sum;
  // The floor of 1 keeps the division defined, giving rms 0 when no point is valid.
  out.rms_rad = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(valid, 1)));
  out.inliers.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.inliers[i] = cur.w[i] > 0.0;
  out.assignments = std::move(assignment);
  out.n_iter = n_iter;
  return out;
}

}  // namespace velquist::calibration
