#include "calibration/ellipse.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <numeric>

#include "calibration/ring_centre.hpp"
#include "core/stop.hpp"

namespace velquist::calibration {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Conic value and gradient at (x, y); one grouping shared by the inlier test
// and EllipseFit::distance so that both always agree.
struct ConicAt {
  double q, gx, gy;
};

inline ConicAt evaluate(const std::array<double, 6>& k, double x, double y) {
  const auto [a, b, c, d, e, f] = k;
  return {a * x * x + b * x * y + c * y * y + d * x + e * y + f,  //
          2.0 * a * x + b * y + d,                                  //
          b * x + 2.0 * c * y + e};
}

inline double sampson_distance(const ConicAt& v) {
  const double norm = std::sqrt(v.gx * v.gx + v.gy * v.gy);
  if (norm < 1e-30) return kInf;
  return std::fabs(v.q) / norm;
}

}  // namespace

std::optional<EllipseFit> ellipse_from_conic(std::array<double, 6> k) {
  if (k[0] < 0.0) {
    for (double& x : k) x = -x;
  }
  const auto [a, b, c, d, e, f] = k;
  const double disc = 4.0 * a * c - b * b;
  if (!(disc > 0.0 && disc >= 1e-30)) return std::nullopt;
  const double s = a + c;
  const double r = std::sqrt(b * b + (a - c) * (a - c));
  const double lambda1 = (s - r) / 2.0;
  const double lambda2 = (s + r) / 2.0;
  if (!(lambda1 > 0.0 && lambda2 > 0.0)) return std::nullopt;
  const double x0 = (b * e - 2.0 * c * d) / disc;
  const double y0 = (b * d - 2.0 * a * e) / disc;
  const double q0 = a * x0 * x0 + b * x0 * y0 + c * y0 * y0 + d * x0 + e * y0 + f;
  if (!(q0 < 0.0)) return std::nullopt;
  EllipseFit fit;
  fit.conic = k;
  fit.center = {x0, y0};
  fit.semi_major = std::sqrt(-q0 / lambda1);
  fit.semi_minor = std::sqrt(-q0 / lambda2);
  if (std::fabs(b) < 1e-30 && std::fabs(a - c) < 1e-30) {
    fit.theta = 0.0;
  } else if (std::fabs(b) >= 1e-30) {
    // Major axis along the eigenvector (B/2, λ1 − A). λ1 − A = (C − A − r)/2
    // cancels catastrophically when C − A > 0 and B is small (an almost
    // axis-aligned ellipse would get a direction off by 1e-3 rad), so that
    // case uses the equal form −B² / (2(C − A + r)).
    const double c_minus_a = c - a;
    const double lambda1_minus_a =
        c_minus_a > 0.0 ? -(b * b) / (2.0 * (c_minus_a + r)) : (c_minus_a - r) / 2.0;
    fit.theta = std::atan(lambda1_minus_a / (0.5 * b));
  } else {
    fit.theta = a < c ? 0.0 : std::numbers::pi / 2.0;
  }
  return fit;
}

namespace {

// Least squares of A x² + B xy + C y² + D x + E y = 1 over n points given by
// get(i) -> (x, y), in index order: normal equations M p = b, solved by
// Gaussian elimination with partial pivoting.
template <class Get>
std::optional<EllipseFit> fit_points(std::size_t n, Get get) {
  if (n < 5) return std::nullopt;
  double m[5][5] = {};
  double rhs[5] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const auto [x, y] = get(i);
    const double z[5] = {x * x, x * y, y * y, x, y};
    for (int r = 0; r < 5; ++r) {
      for (int c = r; c < 5; ++c) m[r][c] += z[r] * z[c];
      rhs[r] += z[r];
    }
  }
  for (int r = 1; r < 5; ++r) {
    for (int c = 0; c < r; ++c) m[r][c] = m[c][r];
  }
  for (int col = 0; col < 5; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 5; ++r) {
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    }
    if (!(std::fabs(m[pivot][col]) >= 1e-300)) return std::nullopt;
    if (pivot != col) {
      std::swap(m[pivot], m[col]);
      std::swap(rhs[pivot], rhs[col]);
    }
    for (int r = col + 1; r < 5; ++r) {
      const double factor = m[r][col] / m[col][col];
      for (int c = col; c < 5; ++c) m[r][c] -= factor * m[col][c];
      rhs[r] -= factor * rhs[col];
    }
  }
  double p[5];
  for (int r = 4; r >= 0; --r) {
    double acc = rhs[r];
    for (int c = r + 1; c < 5; ++c) acc -= m[r][c] * p[c];
    p[r] = acc / m[r][r];
  }
  return ellipse_from_conic({p[0], p[1], p[2], p[3], p[4], -1.0});
}

// Rust-style fixed notation: NaN and infinities spelled "NaN", "inf", "-inf".
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const int len = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.pop_back();
  return out;
}

bool too_eccentric(const EllipseFit& e, const std::optional<double>& max_axis_ratio) {
  return max_axis_ratio && e.axis_ratio() > *max_axis_ratio;
}

// Inlier test "distance < threshold" without a square root or division for
// points clearly inside or outside: when every quantity is a normal number
// the squared comparison differs from the exact one only by a few rounding
// errors, far inside the 1e-9 margin; everything else takes the exact path.
class InlierTest {
 public:
  explicit InlierTest(double threshold)
      : threshold_(threshold),
        threshold_sq_(threshold * threshold),
        fast_(threshold_sq_ >= DBL_MIN && threshold_sq_ <= DBL_MAX) {}

  bool operator()(const std::array<double, 6>& k, double x, double y) const {
    const ConicAt v = evaluate(k, x, y);
    if (fast_) {
      const double q2 = v.q * v.q;
      const double g2 = v.gx * v.gx + v.gy * v.gy;
      const double limit = threshold_sq_ * g2;
      // g2 ≥ 1e-59 keeps |g| well above the 1e-30 "no gradient" cut.
      if (q2 >= DBL_MIN && q2 <= DBL_MAX && limit >= DBL_MIN && limit <= DBL_MAX && g2 >= 1e-59) {
        if (q2 < limit * (1.0 - 1e-9)) return true;
        if (q2 > limit * (1.0 + 1e-9)) return false;
      }
    }
    return sampson_distance(v) < threshold_;
  }

 private:
  double threshold_;
  double threshold_sq_;
  bool fast_;
};

// The points still unassigned, in input order, as coordinate arrays for the
// counting loop.
struct Remaining {
  std::vector<std::size_t> index;
  std::vector<double> x, y;

  std::size_t size() const { return index.size(); }

  // Positions (into the arrays) of the inliers of `k`.
  void inliers(const std::array<double, 6>& k, const InlierTest& test, std::vector<std::size_t>& out) const {
    out.clear();
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (test(k, x[i], y[i])) out.push_back(i);
    }
  }

  // Drop the given positions (ascending), keeping the order of the rest.
  void remove(const std::vector<std::size_t>& positions) {
    std::size_t w = 0, next = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (next < positions.size() && positions[next] == i) {
        ++next;
        continue;
      }
      index[w] = index[i], x[w] = x[i], y[w] = y[i];
      ++w;
    }
    index.resize(w), x.resize(w), y.resize(w);
  }
};

// Number of inliers of `k` if it exceeds `to_beat`, else any value ≤ to_beat
// (counting stops once the rest of the points cannot make up the gap).
// Runs in the hot loop: measure before changing.
std::size_t count_if_better(const Remaining& rem, const std::array<double, 6>& k, const InlierTest& test,
                            std::size_t to_beat) {
  const std::size_t n = rem.size();
  std::size_t count = 0;
  constexpr std::size_t kChunk = 64;
  for (std::size_t start = 0; start < n; start += kChunk) {
    if (count + (n - start) <= to_beat) return count;
    const std::size_t end = std::min(n, start + kChunk);
    for (std::size_t i = start; i < end; ++i) count += test(k, rem.x[i], rem.y[i]);
  }
  return count;
}

struct UnionFind {
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    std::size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) {
      const std::size_t next = parent[i];
      parent[i] = root;
      i = next;
    }
    return root;
  }
  void unite(std::size_t k, std::size_t l) {
    const std::size_t rk = find(k), rl = find(l);
    if (rk != rl) parent[rk] = rl;
  }
};

// Merge ellipses that describe the same ring (close centres, similar size),
// refitting each merged group on the union of its points.
void merge_duplicates(std::span<const Point> points, const RansacSettings& s, RansacResult& res) {
  const std::size_t n = res.ellipses.size();
  UnionFind uf(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = k + 1; l < n; ++l) {
      const EllipseFit& ek = res.ellipses[k];
      const EllipseFit& el = res.ellipses[l];
      const double dx = ek.center.d1 - el.center.d1, dy = ek.center.d2 - el.center.d2;
      const double centre_dist = std::sqrt(dx * dx + dy * dy);
      const double size_rel = std::fabs(ek.semi_major - el.semi_major) /
                              std::fmax(std::fmax(ek.semi_major, el.semi_major), 1e-30);
      if (centre_dist <= s.dedupe_center_dist && size_rel <= s.dedupe_size_rel) uf.unite(k, l);
    }
  }
  // Group number by root, in ascending root order; members stay ascending.
  std::vector<std::size_t> group_of_root(n, n), group_of(n), first_member;
  std::vector<std::size_t> roots(n);
  for (std::size_t k = 0; k < n; ++k) roots[k] = uf.find(k);
  std::vector<bool> is_root(n, false);
  for (std::size_t k = 0; k < n; ++k) is_root[roots[k]] = true;
  for (std::size_t r = 0; r < n; ++r) {
    if (is_root[r]) group_of_root[r] = first_member.size(), first_member.push_back(n);
  }
  for (std::size_t k = 0; k < n; ++k) {
    group_of[k] = group_of_root[roots[k]];
    if (first_member[group_of[k]] == n) first_member[group_of[k]] = k;
  }
  std::vector<EllipseFit> merged;
  std::vector<Point> gathered;
  for (std::size_t g = 0; g < first_member.size(); ++g) {
    gathered.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& a = res.assignments[i];
      if (a && group_of[*a] == g) gathered.push_back(points[i]);
    }
    std::optional<EllipseFit> refit = fit_ellipse(gathered);
    merged.push_back(refit ? *refit : res.ellipses[first_member[g]]);
  }
  for (auto& a : res.assignments) {
    if (a) a = group_of[*a];
  }
  res.ellipses = std::move(merged);
}

}  // namespace

double EllipseFit::distance(double x, double y) const { return sampson_distance(evaluate(conic, x, y)); }

double EllipseFit::axis_ratio() const { return semi_major / std::fmax(semi_minor, 1e-12); }

std::string EllipseFit::repr() const {
  return "EllipseFit(center=(" + fixed(center.d1, 2) + ", " + fixed(center.d2, 2) + "), semi=(" +
         fixed(semi_major, 2) + ", " + fixed(semi_minor, 2) + "), theta=" + fixed(theta, 4) + ")";
}

std::optional<EllipseFit> fit_ellipse(std::span<const Point> points) {
  return fit_points(points.size(), [&](std::size_t i) { return std::pair{points[i].d1, points[i].d2}; });
}

namespace {

// Local sampling band round the first point's distance from the ring
// centre: the larger of a few inlier thresholds and a few percent of it.
constexpr double kLocalBandThresholds = 3.0;
constexpr double kLocalBandRelative = 0.03;
// Adaptive sample count: confidence of drawing one clean sample, and the
// fewest samples drawn per search whatever the estimate says.
constexpr double kSampleConfidence = 0.99;
constexpr std::size_t kMinSamples = 50;

}  // namespace

RansacResult ransac_ellipses(std::span<const Point> points, const RansacSettings& s) {
  RansacResult res;
  res.assignments.assign(points.size(), std::nullopt);
  Remaining rem;
  rem.index.resize(points.size());
  std::iota(rem.index.begin(), rem.index.end(), 0);
  for (const Point& p : points) rem.x.push_back(p.d1), rem.y.push_back(p.d2);

  const std::size_t m5 = std::max<std::size_t>(5, s.min_inliers);
  const InlierTest is_inlier(s.inlier_threshold);
  SplitMix64 rng(s.rng_seed);
  std::vector<std::size_t> inliers;
  // Five points drawn anywhere rarely come from one ring when there are a
  // dozen (about 1e-4 of samples), so each sample takes its first point
  // anywhere and the other four among the points at about the same distance
  // from the common ring centre. That centre is only a rough guide: with a
  // tilted detector a ring's distance from it varies round the ring, hence
  // the band of a few percent.
  std::optional<Point> centre;
  if (auto c = estimate_ring_center(points, RingCenterSettings{})) centre = c->center;
  std::vector<std::pair<double, std::size_t>> by_radius;  // (radius, position in rem)
  while (res.ellipses.size() < s.max_ellipses && rem.size() >= m5) {
    const std::size_t m = rem.size();
    by_radius.clear();
    if (centre) {
      for (std::size_t i = 0; i < m; ++i) {
        by_radius.emplace_back(std::hypot(rem.x[i] - centre->d1, rem.y[i] - centre->d2), i);
      }
      std::sort(by_radius.begin(), by_radius.end());
    }
    std::optional<EllipseFit> best;
    std::size_t best_count = 0;
    std::size_t needed = s.max_iterations;
    for (std::size_t iter = 0; iter < std::min(needed, s.max_iterations); ++iter) {
      core::throw_if_stopped();
      std::size_t pick[5];
      pick[0] = rng.index(m);
      std::size_t lo = 0, hi = 0;
      if (centre) {
        const double r0 = std::hypot(rem.x[pick[0]] - centre->d1, rem.y[pick[0]] - centre->d2);
        const double half = std::max(kLocalBandThresholds * s.inlier_threshold, kLocalBandRelative * r0);
        const auto cmp = [](const std::pair<double, std::size_t>& a, double v) { return a.first < v; };
        lo = static_cast<std::size_t>(
            std::lower_bound(by_radius.begin(), by_radius.end(), r0 - half, cmp) - by_radius.begin());
        hi = static_cast<std::size_t>(
            std::lower_bound(by_radius.begin(), by_radius.end(), r0 + half, cmp) - by_radius.begin());
      }
      const bool local = hi - lo >= 5;
      for (int held = 1; held < 5;) {
        const std::size_t p = local ? by_radius[lo + rng.index(hi - lo)].second : rng.index(m);
        if (std::find(pick, pick + held, p) == pick + held) pick[held++] = p;
      }
      const auto model =
          fit_points(5, [&](std::size_t i) { return std::pair{rem.x[pick[i]], rem.y[pick[i]]}; });
      if (!model || too_eccentric(*model, s.max_axis_ratio)) continue;
      const std::size_t count = count_if_better(rem, model->conic, is_inlier, best_count);
      if (count > best_count) {
        best = model, best_count = count;
        // Samples needed to draw, with 99 % confidence, one whose first
        // point lies on the best ellipse found so far and whose other four
        // do too: w_first · w_band⁴ per sample.
        const double w_first = static_cast<double>(count) / static_cast<double>(m);
        const double w_band =
            local ? std::min(1.0, static_cast<double>(count) / static_cast<double>(hi - lo)) : w_first;
        const double clean = w_first * std::pow(w_band, 4.0);
        if (clean >= 1.0) {
          needed = kMinSamples;
        } else if (clean > 0.0) {
          const double n = std::ceil(std::log(1.0 - kSampleConfidence) / std::log1p(-clean));
          needed = n < static_cast<double>(s.max_iterations) ? std::max(kMinSamples, static_cast<std::size_t>(n))
                                                             : s.max_iterations;
        }
      }
    }
    // No sampled model had any support (every sample degenerate, or no
    // iterations): there is nothing to refit, whatever min_inliers says.
    if (!best || best_count < s.min_inliers) break;

    rem.inliers(best->conic, is_inlier, inliers);
    std::optional<EllipseFit> model =
        fit_points(inliers.size(), [&](std::size_t i) { return std::pair{rem.x[inliers[i]], rem.y[inliers[i]]}; });
    if (!model) model = best;
    if (too_eccentric(*model, s.max_axis_ratio)) break;
    rem.inliers(model->conic, is_inlier, inliers);
    if (inliers.size() < s.min_inliers) break;

    const std::size_t k = res.ellipses.size();
    for (const std::size_t pos : inliers) res.assignments[rem.index[pos]] = k;
    res.ellipses.push_back(*model);
    rem.remove(inliers);
  }

  if ((s.dedupe_center_dist > 0.0 || s.dedupe_size_rel > 0.0) && res.ellipses.size() >= 2) {
    merge_duplicates(points, s, res);
  }

  // Smallest ring first; equal sizes keep their order.
  std::vector<std::size_t> order(res.ellipses.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = res.ellipses[a].semi_major, sb = res.ellipses[b].semi_major;
    if (std::isnan(sb)) return !std::isnan(sa);
    return sa < sb;
  });
  std::vector<std::size_t> new_index(order.size());
  std::vector<EllipseFit> sorted;
  for (std::size_t j = 0; j < order.size(); ++j) {
    new_index[order[j]] = j;
    sorted.push_back(res.ellipses[order[j]]);
  }
  res.ellipses = std::move(sorted);
  for (auto& a : res.assignments) {
    if (a) a = new_index[*a];
  }
  return res;
}

}  // namespace velquist::calibration
