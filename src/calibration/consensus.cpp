#include "calibration/consensus.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "calibration/calibrant.hpp"
#include "core/error.hpp"
#include "calibration/peak_angle.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;
// Fewest distinct peak positions a geometry can be found from: one more
// than the six free parameters of the usual refinement.
constexpr std::size_t kMinDistinctPeaks = 7;
// Peaks whose spread across their principal line is below this (pixels)
// lie on one straight line as far as peak positions can tell.
constexpr double kCollinearPx = 1e-3;

// Position in the table of the ring nearest to `tth`, or the table size when empty.
std::size_t nearest(const RingTable& rings, double tth) {
  const auto& v = rings.tth;
  if (v.empty() || !std::isfinite(tth)) return v.size();
  const auto it = std::lower_bound(v.begin(), v.end(), tth);
  std::size_t k = static_cast<std::size_t>(it - v.begin());
  if (k == v.size()) return k - 1;
  if (k > 0 && tth - v[k - 1] <= v[k] - tth) return k - 1;
  return k;
}

double pixel_of(const poni::PoniParams& g) { return std::sqrt(g.pixel1 * g.pixel2); }

}  // namespace

RingTable ring_table(const std::vector<double>& d_spacings, double wavelength_m) {
  std::vector<std::pair<double, std::size_t>> v;
  for (std::size_t k = 0; k < d_spacings.size(); ++k) {
    const auto a = ring_two_theta(wavelength_m, d_spacings[k]);
    if (a && *a > 0.0 && std::isfinite(*a)) v.emplace_back(*a, k);
  }
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  RingTable t;
  for (const auto& [a, k] : v) {
    t.tth.push_back(a);
    t.ring.push_back(k);
  }
  return t;
}

double radial_tolerance(double px, double pixel, double distance, double tth) {
  const double c = std::cos(std::min(std::fabs(tth), kHalfPi));
  return px * pixel * c * c / std::fabs(distance);
}

std::vector<std::optional<std::size_t>> assign_nearest(const poni::PoniParams& g,
                                                       std::span<const Point> peaks,
                                                       const RingTable& rings, double px) {
  std::vector<std::optional<std::size_t>> out(peaks.size());
  const geometry::Rotation rot(g);
  const double pixel = pixel_of(g);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double tth = peak_two_theta(rot, g, peaks[i]);
    const std::size_t k = nearest(rings, tth);
    if (k == rings.tth.size()) continue;
    if (std::fabs(tth - rings.tth[k]) <= radial_tolerance(px, pixel, g.distance, rings.tth[k])) {
      out[i] = rings.ring[k];
    }
  }
  return out;
}

Explained explained_by(const poni::PoniParams& g, std::span<const Point> peaks, const RingTable& rings) {
  Explained e;
  e.n_total = peaks.size();
  const geometry::Rotation rot(g);
  const double pixel = pixel_of(g);
  double sum = 0.0, chance = 0.0;
  const std::vector<double>& t = rings.tth;
  for (const Point& p : peaks) {
    const double tth = peak_two_theta(rot, g, p);
    const std::size_t k = nearest(rings, tth);
    if (k == t.size()) continue;
    const double r = tth - t[k];
    const double tol = radial_tolerance(kExplainPx, pixel, g.distance, t[k]);
    if (std::fabs(r) <= tol) {
      ++e.n_explained;
      sum += r * r;
    }
    // Local ring spacing: the mean of the gaps to both neighbours (the one
    // gap at either end of the list).
    double gap = 0.0;
    if (t.size() >= 2) {
      const double below = k > 0 ? t[k] - t[k - 1] : t[k + 1] - t[k];
      const double above = k + 1 < t.size() ? t[k + 1] - t[k] : t[k] - t[k - 1];
      gap = 0.5 * (below + above);
    }
    chance += gap > 0.0 ? std::min(1.0, 2.0 * tol / gap) : 1.0;
  }
  if (e.n_total > 0) {
    e.share = static_cast<double>(e.n_explained) / static_cast<double>(e.n_total);
    e.chance = chance / static_cast<double>(e.n_total);
    e.kappa = e.chance < 1.0 ? (e.share - e.chance) / (1.0 - e.chance) : 0.0;
  }
  if (e.n_explained > 0) e.rms_rad = std::sqrt(sum / static_cast<double>(e.n_explained));
  return e;
}

CommonResidual residual_on_common(const poni::PoniParams& a, const poni::PoniParams& b,
                                  std::span<const Point> peaks, const RingTable& rings) {
  CommonResidual out;
  const geometry::Rotation ra(a), rb(b);
  const double pa = pixel_of(a), pb = pixel_of(b);
  double sa = 0.0, sb = 0.0;
  for (const Point& p : peaks) {
    const double ta = peak_two_theta(ra, a, p), tb = peak_two_theta(rb, b, p);
    const std::size_t ka = nearest(rings, ta), kb = nearest(rings, tb);
    if (ka == rings.tth.size() || kb == rings.tth.size()) continue;
    const double xa = ta - rings.tth[ka], xb = tb - rings.tth[kb];
    if (std::fabs(xa) > radial_tolerance(kExplainPx, pa, a.distance, rings.tth[ka])) continue;
    if (std::fabs(xb) > radial_tolerance(kExplainPx, pb, b.distance, rings.tth[kb])) continue;
    ++out.n_common;
    sa += xa * xa;
    sb += xb * xb;
  }
  if (out.n_common > 0) {
    out.rms_a = std::sqrt(sa / static_cast<double>(out.n_common));
    out.rms_b = std::sqrt(sb / static_cast<double>(out.n_common));
  }
  return out;
}

bool physically_plausible(const poni::PoniParams& g) {
  const double v[] = {g.distance, g.poni1, g.poni2, g.rot1, g.rot2, g.rot3, g.wavelength};
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return g.distance > 0.0 && std::fabs(g.rot1) < kHalfPi && std::fabs(g.rot2) < kHalfPi;
}

std::optional<std::string> degenerate_peaks(std::span<const Point> peaks) {
  std::vector<Point> sorted(peaks.begin(), peaks.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const Point& a, const Point& b) { return a.d1 < b.d1 || (a.d1 == b.d1 && a.d2 < b.d2); });
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  sorted.resize(distinct);
  if (distinct < kMinDistinctPeaks) {
    return "degenerate peak set: only " + std::to_string(distinct) +
           " distinct peak positions (at least " + std::to_string(kMinDistinctPeaks) + " needed)";
  }
  double m1 = 0.0, m2 = 0.0;
  for (const Point& p : sorted) m1 += p.d1, m2 += p.d2;
  m1 /= static_cast<double>(distinct);
  m2 /= static_cast<double>(distinct);
  double a = 0.0, b = 0.0, c = 0.0;
  for (const Point& p : sorted) {
    const double x = p.d1 - m1, y = p.d2 - m2;
    a += x * x, b += x * y, c += y * y;
  }
  a /= static_cast<double>(distinct), b /= static_cast<double>(distinct), c /= static_cast<double>(distinct);
  // Smaller eigenvalue of the 2 × 2 covariance: the variance across the line.
  const double half_trace = 0.5 * (a + c);
  const double root = std::sqrt(std::max(0.0, 0.25 * (a - c) * (a - c) + b * b));
  const double across = std::max(0.0, half_trace - root);
  if (!(std::sqrt(across) >= kCollinearPx)) {
    return std::string("degenerate peak set: all peaks lie on one straight line");
  }
  return std::nullopt;
}

std::vector<Point> thin_peaks(std::span<const Point> peaks, std::size_t max_count) {
  const std::size_t n = peaks.size();
  if (n <= max_count || max_count == 0) return {peaks.begin(), peaks.end()};
  const std::size_t step = (n + max_count - 1) / max_count;
  std::vector<Point> out;
  for (std::size_t i = 0; i < n; i += step) out.push_back(peaks[i]);
  return out;
}

std::optional<CalibrationResult> grow_and_refine(const poni::PoniParams& start, std::span<const Point> peaks,
                                                 const std::vector<double>& d_spacings,
                                                 const RefineSettings& base,
                                                 std::span<const double> stages_px) {
  if (!physically_plausible(start)) return std::nullopt;
  const RingTable rings = ring_table(d_spacings, start.wavelength);
  std::size_t n_free = 0;
  for (bool f : base.fixed) n_free += f ? 0 : 1;
  RefineSettings rs = base;
  rs.auto_assign = false;
  poni::PoniParams g = start;
  std::optional<CalibrationResult> last;
  for (const double px : stages_px) {
    const auto assigned = assign_nearest(g, peaks, rings, px);
    ControlPoints cp;
    std::vector<std::size_t> source;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (!assigned[i]) continue;
      cp.add(peaks[i].d1, peaks[i].d2, assigned[i]);
      source.push_back(i);
    }
    if (cp.size() <= n_free) return std::nullopt;
    CalibrationResult r;
    try {
      r = refine(g, cp, d_spacings, rs);
    } catch (const InvalidValue&) {
      return std::nullopt;
    }
    if (!physically_plausible(r.poni)) return std::nullopt;
    g = r.poni;
    // Per peak, not per control point.
    CalibrationResult full = r;
    full.assignments.assign(peaks.size(), std::nullopt);
    full.inliers.assign(peaks.size(), false);
    for (std::size_t j = 0; j < source.size(); ++j) {
      full.assignments[source[j]] = r.assignments[j];
      full.inliers[source[j]] = r.inliers[j];
    }
    last = std::move(full);
  }
  return last;
}

const char* param_name(std::size_t k) {
  static constexpr const char* kNames[kNumParams] = {"distance", "poni1", "poni2", "rot1",
                                                     "rot2",     "rot3",  "wavelength"};
  return k < kNumParams ? kNames[k] : "";
}

Uncertainty fit_uncertainty(const poni::PoniParams& g, std::span<const Point> peaks,
                            const std::vector<double>& d_spacings, const FixFlags& fixed) {
  Uncertainty out;
  const RingTable rings = ring_table(d_spacings, g.wavelength);
  const auto assigned = assign_nearest(g, peaks, rings, kExplainPx);
  std::vector<Point> pts;
  std::vector<std::size_t> ring_of;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (assigned[i]) pts.push_back(peaks[i]), ring_of.push_back(*assigned[i]);
  }
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < kNumParams; ++k) {
    if (!fixed[k]) free.push_back(k);
  }
  const std::size_t n = pts.size();
  if (n == 0 || free.empty()) return out;

  auto params = [](const poni::PoniParams& p) {
    return std::array<double, kNumParams>{p.distance, p.poni1, p.poni2, p.rot1, p.rot2, p.rot3, p.wavelength};
  };
  auto with = [&](std::array<double, kNumParams> v) {
    poni::PoniParams p = g;
    p.distance = v[0], p.poni1 = v[1], p.poni2 = v[2], p.rot1 = v[3], p.rot2 = v[4], p.rot3 = v[5];
    p.wavelength = v[6];
    return p;
  };
  auto residuals = [&](const poni::PoniParams& p) {
    const geometry::Rotation rot(p);
    const auto angles = ring_angles(d_spacings, p.wavelength);
    std::vector<double> r(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) r[i] = peak_two_theta(rot, p, pts[i]) - angles[ring_of[i]].value_or(0.0);
    return r;
  };
  const auto p0 = params(g);
  const std::array<double, kNumParams> scale = {std::max(std::fabs(p0[0]), 0.01), std::max(std::fabs(p0[1]), 0.01),
                                                std::max(std::fabs(p0[2]), 0.01), 1.0, 1.0, 1.0,
                                                std::max(std::fabs(p0[6]), 1e-11)};
  const std::vector<double> r0 = residuals(g);
  // Central differences in scaled parameters: columns J·scale.
  std::vector<std::vector<double>> cols;
  std::vector<std::size_t> kept;
  double largest = 0.0;
  std::vector<double> norms;
  for (std::size_t k : free) {
    const double h = 1e-6;
    auto up = p0, down = p0;
    up[k] += h * scale[k];
    down[k] -= h * scale[k];
    const auto ru = residuals(with(up)), rd = residuals(with(down));
    std::vector<double> col(n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      col[i] = (ru[i] - rd[i]) / (2.0 * h);
      s += col[i] * col[i];
    }
    norms.push_back(std::sqrt(s));
    largest = std::max(largest, norms.back());
    cols.push_back(std::move(col));
  }
  std::vector<std::vector<double>> used;
  for (std::size_t c = 0; c < free.size(); ++c) {
    if (norms[c] > kUndeterminedColumnRatio * largest) {
      kept.push_back(free[c]);
      used.push_back(std::move(cols[c]));
    }
  }
  const std::size_t F = kept.size();
  if (F == 0 || n <= F) return out;
  double ss = 0.0;
  for (double x : r0) ss += x * x;
  const double s2 = ss / static_cast<double>(n - F);

  // Normal matrix, then its inverse by Gauss–Jordan with partial pivoting.
  std::vector<double> A(F * F, 0.0), inv(F * F, 0.0);
  for (std::size_t a = 0; a < F; ++a) {
    for (std::size_t b = 0; b < F; ++b) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += used[a][i] * used[b][i];
      A[a * F + b] = s;
    }
    inv[a * F + a] = 1.0;
  }
  for (std::size_t col = 0; col < F; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < F; ++r) {
      if (std::fabs(A[r * F + col]) > std::fabs(A[piv * F + col])) piv = r;
    }
    if (!(std::fabs(A[piv * F + col]) > 0.0)) return out;
    for (std::size_t c = 0; c < F; ++c) {
      std::swap(A[col * F + c], A[piv * F + c]);
      std::swap(inv[col * F + c], inv[piv * F + c]);
    }
    const double d = A[col * F + col];
    for (std::size_t c = 0; c < F; ++c) A[col * F + c] /= d, inv[col * F + c] /= d;
    for (std::size_t r = 0; r < F; ++r) {
      if (r == col) continue;
      const double f = A[r * F + col];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < F; ++c) A[r * F + c] -= f * A[col * F + c], inv[r * F + c] -= f * inv[col * F + c];
    }
  }
  for (std::size_t a = 0; a < F; ++a) {
    const double var = s2 * inv[a * F + a];
    out.present[kept[a]] = true;
    out.sigma[kept[a]] = std::sqrt(std::max(var, 0.0)) * scale[kept[a]];
  }
  for (std::size_t a = 0; a < F; ++a) {
    for (std::size_t b = a + 1; b < F; ++b) {
      const double den = std::sqrt(inv[a * F + a] * inv[b * F + b]);
      if (!(den > 0.0)) continue;
      const double rho = inv[a * F + b] / den;
      if (!out.strongest_pair || std::fabs(rho) > std::fabs(out.strongest_correlation)) {
        out.strongest_pair = std::array<std::size_t, 2>{kept[a], kept[b]};
        out.strongest_correlation = rho;
      }
    }
  }
  return out;
}

}  // namespace velquist::calibration
