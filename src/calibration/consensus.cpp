#include "calibration/consensus.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <cstdio>

#include "calibration/calibrant.hpp"
#include "core/error.hpp"
#include "calibration/peak_angle.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;
// Fewest points on a ring for its mean offset to count towards the rings'
// systematic error.
constexpr double kMinRingPoints = 8.0;
// Fewest distinct peak positions a geometry can be found from: one more
// than the six free parameters of the usual refinement.
constexpr std::size_t kMinDistinctPeaks = 7;
// Peaks whose spread across their principal line is below this (pixels)
// lie on one straight line as far as peak positions can tell.
constexpr double kCollinearPx = 1e-3;

// The median absolute deviation of normal noise times this is its σ.
constexpr double kMadToSigma = 1.4826;
// Fewest peaks near the rings for their spread to set the tolerance.
constexpr std::size_t kMinSpreadPeaks = 20;
// The clipped spread settles within a few rounds; a cap keeps a case that
// alternates between two values from going on.
constexpr int kSpreadRounds = 8;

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

// Local spacing of ring k of the table: the mean of the gaps to both
// neighbours (the one gap at either end of the list; 0 for a single ring).
double ring_gap(const RingTable& rings, std::size_t k) {
  const std::vector<double>& t = rings.tth;
  if (t.size() < 2) return 0.0;
  const double below = k > 0 ? t[k] - t[k - 1] : t[k + 1] - t[k];
  const double above = k + 1 < t.size() ? t[k + 1] - t[k] : t[k] - t[k - 1];
  return 0.5 * (below + above);
}

// Half-width in 2θ of the explained window about ring k of the table.
double explained_window(const RingTable& rings, std::size_t k, double tolerance_px, double pixel, double distance) {
  const double tth = rings.tth[k];
  const double base = radial_tolerance(kExplainPx, pixel, distance, tth);
  if (!(tolerance_px > kExplainPx)) return base;
  const double wide = radial_tolerance(tolerance_px, pixel, distance, tth);
  const double gap = ring_gap(rings, k);
  return std::max(base, gap > 0.0 ? std::min(wide, kWidestWindowOfGap * gap) : wide);
}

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

namespace {

// Nearest ring of each peak when within window(k) (2θ, radians) of ring k
// of the table.
template <class Window>
std::vector<std::optional<std::size_t>> assign_within(const poni::PoniParams& g, std::span<const Point> peaks,
                                                      const RingTable& rings, Window window) {
  std::vector<std::optional<std::size_t>> out(peaks.size());
  const geometry::Rotation rot(g);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double tth = peak_two_theta(rot, g, peaks[i]);
    const std::size_t k = nearest(rings, tth);
    if (k == rings.tth.size()) continue;
    if (std::fabs(tth - rings.tth[k]) <= window(k)) out[i] = rings.ring[k];
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::size_t>> assign_nearest(const poni::PoniParams& g,
                                                       std::span<const Point> peaks,
                                                       const RingTable& rings, double px) {
  const double pixel = pixel_of(g);
  return assign_within(g, peaks, rings,
                       [&](std::size_t k) { return radial_tolerance(px, pixel, g.distance, rings.tth[k]); });
}

std::vector<std::optional<std::size_t>> assign_explained(const poni::PoniParams& g, std::span<const Point> peaks,
                                                         const RingTable& rings, double tolerance_px) {
  const double pixel = pixel_of(g);
  return assign_within(g, peaks, rings,
                       [&](std::size_t k) { return explained_window(rings, k, tolerance_px, pixel, g.distance); });
}

std::vector<bool> isolated_peaks(std::span<const Point> peaks, double radius_px) {
  const std::size_t n = peaks.size();
  std::vector<bool> out(n, true);
  if (n < 2 || !(radius_px > 0.0)) return out;
  // Cells of the radius: a neighbour lies in the peak's cell or one of the
  // eight around it. Sorted cell keys instead of a hash table keep the
  // result independent of any container's iteration order.
  struct Entry {
    long long a, b;
    std::size_t i;
  };
  std::vector<Entry> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = peaks[i].d1 / radius_px, y = peaks[i].d2 / radius_px;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e15 || std::fabs(y) > 1e15) continue;
    cells.push_back({static_cast<long long>(std::floor(x)), static_cast<long long>(std::floor(y)), i});
  }
  std::sort(cells.begin(), cells.end(), [](const Entry& u, const Entry& v) {
    return u.a < v.a || (u.a == v.a && (u.b < v.b || (u.b == v.b && u.i < v.i)));
  });
  const double r2 = radius_px * radius_px;
  for (const Entry& e : cells) {
    bool alone = true;
    for (long long da = -1; da <= 1 && alone; ++da) {
      for (long long db = -1; db <= 1 && alone; ++db) {
        const Entry key{e.a + da, e.b + db, 0};
        auto it = std::lower_bound(cells.begin(), cells.end(), key, [](const Entry& u, const Entry& v) {
          return u.a < v.a || (u.a == v.a && u.b < v.b);
        });
        for (; it != cells.end() && it->a == key.a && it->b == key.b; ++it) {
          if (it->i == e.i) continue;
          const double x = peaks[it->i].d1 - peaks[e.i].d1, y = peaks[it->i].d2 - peaks[e.i].d2;
          if (x * x + y * y <= r2) {
            alone = false;
            break;
          }
        }
      }
    }
    out[e.i] = alone;
  }
  return out;
}

double explain_tolerance_px(const poni::PoniParams& g, std::span<const Point> peaks, const RingTable& rings) {
  const geometry::Rotation rot(g);
  const double pixel = pixel_of(g);
  const std::array<double, 2> beam = beam_centre(g);
  const std::vector<double>& t = rings.tth;
  // The width is read from neighbours along each ring, never from the
  // spread of the residuals as a whole: a geometry that is wrong, or a
  // calibrant that does not fit, moves a ring's peaks off it by an amount
  // that changes smoothly round the ring, which the whole spread would take
  // for width (and explain by it). Peaks next to each other round a ring
  // share that offset; what differs between them is the ring's own width.
  struct Near {
    std::size_t ring;  // position in the table
    double azimuth;
    double x;  // signed residual, pixels
  };
  std::vector<Near> near;
  near.reserve(peaks.size());
  for (const Point& p : peaks) {
    const double tth = peak_two_theta(rot, g, p);
    const std::size_t k = nearest(rings, tth);
    if (k == t.size()) continue;
    const double x = (tth - t[k]) / radial_tolerance(1.0, pixel, g.distance, t[k]);
    if (!(std::fabs(x) <= kWidestExplainPx)) continue;
    const double a = std::atan2((p.d2 + 0.5) * g.pixel2 - beam[1], (p.d1 + 0.5) * g.pixel1 - beam[0]);
    near.push_back({k, a, x});
  }
  std::sort(near.begin(), near.end(), [](const Near& u, const Near& v) {
    return u.ring < v.ring || (u.ring == v.ring && (u.azimuth < v.azimuth || (u.azimuth == v.azimuth && u.x < v.x)));
  });
  // Within a window the median difference stands up to the noise peaks a
  // window always holds, and clipping at three σ hardly biases it for a
  // normal spread.
  double w = kWidestExplainPx;
  std::vector<double> diff;
  for (int round = 0; round < kSpreadRounds; ++round) {
    diff.clear();
    const Near* last = nullptr;
    for (const Near& n : near) {
      if (std::fabs(n.x) > w) continue;
      if (last != nullptr && last->ring == n.ring) diff.push_back(std::fabs(n.x - last->x));
      last = &n;
    }
    if (diff.size() < kMinSpreadPeaks) return kExplainPx;
    const auto mid = diff.begin() + static_cast<std::ptrdiff_t>(diff.size() / 2);
    std::nth_element(diff.begin(), mid, diff.end());
    // The difference of two independent residuals spreads √2 times as much.
    const double sigma = kMadToSigma * *mid / std::sqrt(2.0);
    const double next = std::clamp(kExplainSigmas * sigma, kExplainPx, kWidestExplainPx);
    if (next == w) break;
    w = next;
  }
  return w;
}

Explained explained_by(const poni::PoniParams& g, std::span<const Point> peaks, const RingTable& rings,
                       const std::vector<bool>& isolated, double tolerance_px) {
  Explained e;
  e.n_total = peaks.size();
  e.tolerance_px = tolerance_px;
  const geometry::Rotation rot(g);
  const double pixel = pixel_of(g);
  double sum = 0.0, chance = 0.0;
  std::size_t lone_off_ring = 0;
  const bool with_noise = isolated.size() == peaks.size();
  const std::vector<double>& t = rings.tth;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Point& p = peaks[i];
    const double tth = peak_two_theta(rot, g, p);
    const std::size_t k = nearest(rings, tth);
    if (k == t.size()) {
      if (with_noise && isolated[i]) ++lone_off_ring;
      continue;
    }
    const double r = tth - t[k];
    const double tol = explained_window(rings, k, e.tolerance_px, pixel, g.distance);
    if (std::fabs(r) <= tol) {
      ++e.n_explained;
      sum += r * r;
    } else if (with_noise && isolated[i]) {
      ++lone_off_ring;
    }
    const double gap = ring_gap(rings, k);
    chance += gap > 0.0 ? std::min(1.0, 2.0 * tol / gap) : 1.0;
  }
  if (e.n_total > 0) {
    const double n = static_cast<double>(e.n_total);
    e.share = static_cast<double>(e.n_explained) / n;
    e.chance = chance / n;
    if (e.chance < 1.0) {
      // Noise peaks fall into the ring windows at the chance rate too; the
      // isolated ones seen off the rings are the rest of them.
      e.noise_share = std::min(kMaxNoiseShare, static_cast<double>(lone_off_ring) / (n * (1.0 - e.chance)));
      e.kappa = (e.share - e.chance) / ((1.0 - e.noise_share) * (1.0 - e.chance));
    }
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
  const RingTable rings = ring_table(d_spacings, g.wavelength);
  const auto assigned = assign_explained(g, peaks, rings, explain_tolerance_px(g, peaks, rings));
  std::vector<Point> pts;
  std::vector<std::size_t> ring_of;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (assigned[i]) pts.push_back(peaks[i]), ring_of.push_back(*assigned[i]);
  }
  return fit_uncertainty(g, pts, ring_of, d_spacings, fixed);
}

std::array<double, 2> beam_centre(const poni::PoniParams& g) {
  // The direct beam (along the lab's third axis) expressed in detector
  // coordinates: with rot3 = 0 it meets the plane at these offsets from
  // the PONI; rot3 turns the detector about the beam and moves nothing.
  const double c1 = std::cos(g.rot1), s1 = std::sin(g.rot1);
  const double c2 = std::cos(g.rot2), s2 = std::sin(g.rot2);
  const double d2 = -g.distance * s1 / c1;
  const double d1 = (g.distance * c1 * s2 - d2 * s1 * s2) / c2;
  return {g.poni1 + d1, g.poni2 + d2};
}

Uncertainty fit_uncertainty(const poni::PoniParams& g, std::span<const Point> pts,
                            std::span<const std::size_t> ring_of, const std::vector<double>& d_spacings,
                            const FixFlags& fixed) {
  Uncertainty out;
  out.beam_centre = beam_centre(g);
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < kNumParams; ++k) {
    if (!fixed[k]) free.push_back(k);
  }
  const std::size_t n = std::min(pts.size(), ring_of.size());
  out.n_points = n;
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
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = ring_of[i];
      const double a = k < angles.size() ? angles[k].value_or(0.0) : 0.0;
      r[i] = peak_two_theta(rot, p, pts[i]) - a;
    }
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

  // Rings in first-seen order, each point's position among them, and per
  // ring its points' count, mean residual and column sums G_k.
  std::vector<std::size_t> ring_ids;
  std::vector<std::size_t> slot(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::find(ring_ids.begin(), ring_ids.end(), ring_of[i]);
    slot[i] = static_cast<std::size_t>(it - ring_ids.begin());
    if (it == ring_ids.end()) ring_ids.push_back(ring_of[i]);
  }
  const std::size_t K = ring_ids.size();
  out.n_rings = K;
  std::vector<double> count(K, 0.0), mean(K, 0.0), G(K * F, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    count[slot[i]] += 1.0;
    mean[slot[i]] += r0[i];
    for (std::size_t a = 0; a < F; ++a) G[slot[i] * F + a] += used[a][i];
  }
  for (std::size_t k = 0; k < K; ++k) mean[k] /= count[k];
  double within = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = r0[i] - mean[slot[i]];
    within += x * x;
  }
  // With one point per ring the scatter about the ring means is unknown:
  // the plain scatter about the rings stands in for it.
  double s2w = 0.0;
  if (n > K) {
    s2w = within / static_cast<double>(n - K);
  } else {
    double ss = 0.0;
    for (double x : r0) ss += x * x;
    s2w = ss / static_cast<double>(n - F);
  }
  // Only rings with enough points tell a systematic offset: a "ring" of a
  // few noise peaks that chance put in its window has a mean anywhere in
  // the window. With no more such rings than parameters the fit can absorb
  // their offsets, and their mean square is the best estimate left.
  double excess = 0.0;
  std::size_t K_used = 0;
  for (std::size_t k = 0; k < K; ++k) {
    if (count[k] < kMinRingPoints) continue;
    excess += mean[k] * mean[k] - s2w / count[k];
    ++K_used;
  }
  const double tau2 =
      K_used == 0 ? 0.0 : std::max(0.0, excess / static_cast<double>(K_used > F ? K_used - F : K_used));
  out.random_rad = std::sqrt(s2w);
  out.systematic_rad = std::sqrt(tau2);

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
  // Covariance in scaled parameters: σ_w² N⁻¹ + τ² Σ_k (N⁻¹ G_k)(N⁻¹ G_k)ᵀ.
  std::vector<double> cov(F * F, 0.0);
  for (std::size_t a = 0; a < F * F; ++a) cov[a] = s2w * inv[a];
  if (tau2 > 0.0) {
    std::vector<double> v(F);
    for (std::size_t k = 0; k < K; ++k) {
      if (count[k] < kMinRingPoints) continue;
      for (std::size_t a = 0; a < F; ++a) {
        double s = 0.0;
        for (std::size_t b = 0; b < F; ++b) s += inv[a * F + b] * G[k * F + b];
        v[a] = s;
      }
      for (std::size_t a = 0; a < F; ++a) {
        for (std::size_t b = 0; b < F; ++b) cov[a * F + b] += tau2 * v[a] * v[b];
      }
    }
  }
  for (std::size_t a = 0; a < F; ++a) {
    out.present[kept[a]] = true;
    out.sigma[kept[a]] = std::sqrt(std::max(cov[a * F + a], 0.0)) * scale[kept[a]];
    for (std::size_t b = 0; b < F; ++b) {
      out.covariance[kept[a]][kept[b]] = cov[a * F + b] * scale[kept[a]] * scale[kept[b]];
    }
  }
  for (std::size_t a = 0; a < F; ++a) {
    for (std::size_t b = a + 1; b < F; ++b) {
      const double den = std::sqrt(cov[a * F + a] * cov[b * F + b]);
      if (!(den > 0.0)) continue;
      const double rho = cov[a * F + b] / den;
      if (!out.strongest_pair || std::fabs(rho) > std::fabs(out.strongest_correlation)) {
        out.strongest_pair = std::array<std::size_t, 2>{kept[a], kept[b]};
        out.strongest_correlation = rho;
      }
    }
  }
  // The beam centre's covariance through its derivatives (central
  // differences in the same scaled parameters).
  std::array<std::array<double, kNumParams>, 2> dbeam{};
  for (std::size_t k : kept) {
    const double h = 1e-6 * scale[k];
    auto up = p0, down = p0;
    up[k] += h;
    down[k] -= h;
    const auto bu = beam_centre(with(up)), bd = beam_centre(with(down));
    for (std::size_t j = 0; j < 2; ++j) dbeam[j][k] = (bu[j] - bd[j]) / (2.0 * h);
  }
  for (std::size_t j = 0; j < 2; ++j) {
    double var = 0.0;
    for (std::size_t a : kept) {
      for (std::size_t b : kept) var += dbeam[j][a] * out.covariance[a][b] * dbeam[j][b];
    }
    out.beam_sigma[j] = std::sqrt(std::max(var, 0.0));
  }
  return out;
}

std::optional<std::string> beyond_tolerance(const poni::PoniParams& g, const Uncertainty& u, const FixFlags& fixed) {
  char buf[240];
  const double pixel = pixel_of(g);
  for (std::size_t k : {std::size_t{kPoni1}, std::size_t{kPoni2}}) {
    if (fixed[k]) continue;
    if (!u.present[k]) return std::string("the peaks do not determine the PONI");
    const double px = u.sigma[k] / pixel;
    if (!(kToleranceSigmas * px <= kPoniTolerancePx)) {
      std::snprintf(buf, sizeof buf, "the PONI is uncertain by %.2f px (one standard deviation; %.2f px allowed)",
                    px, kPoniTolerancePx / kToleranceSigmas);
      return std::string(buf);
    }
  }
  if (!fixed[kDistance]) {
    if (!u.present[kDistance]) return std::string("the peaks do not determine the distance");
    const double rel = u.sigma[kDistance] / std::fabs(g.distance);
    if (!(kToleranceSigmas * rel <= kDistanceToleranceRel)) {
      std::snprintf(buf, sizeof buf,
                    "the distance is uncertain by %.2g (relative, one standard deviation; %.2g allowed)", rel,
                    kDistanceToleranceRel / kToleranceSigmas);
      return std::string(buf);
    }
  }
  return std::nullopt;
}

}  // namespace velquist::calibration
