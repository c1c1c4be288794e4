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

// Ridge links. The peaks of one ring follow each other along the ring, a few
// pixels apart; a neighbour on the next ring lies across it. Two peaks are
// linked when they are close and each lies along the other's local ring
// direction (the main axis of its neighbourhood), so that a chain of links
// follows one ring and does not step onto the next one however close it is.
//
// The neighbourhood radius follows the peaks' spacing: kLinkSpacings times
// the median nearest-neighbour distance, within [kMinLinkPx, kMaxLinkPx].
constexpr double kLinkSpacings = 3.0;
constexpr double kMinLinkPx = 6.0;
constexpr double kMaxLinkPx = 40.0;
// A link may leave the direction by this much across it: a pixel, or the
// slope of kAcrossSlope, whichever is larger (a ring of 100 px radius bends
// away from its tangent by 0.5 px over 10 px).
constexpr double kAcrossPx = 1.0;
constexpr double kAcrossSlope = 0.15;

struct Links {
  std::vector<std::size_t> first;  // CSR offsets, one more than points
  std::vector<std::size_t> to;
};

// Points bucketed in square cells of `cell` pixels.
class CellGrid {
 public:
  CellGrid(std::span<const Point> points, double cell) : points_(points), cell_(cell) {
    keys_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) keys_[i] = {key(points[i].d1), key(points[i].d2), i};
    std::sort(keys_.begin(), keys_.end());
  }

  // Calls f(j) for every point j ≠ i within `radius` (≤ cell) of point i.
  template <class F>
  void neighbours(std::size_t i, double radius, F f) const {
    const Point p = points_[i];
    const long long k1 = key(p.d1), k2 = key(p.d2);
    for (long long a = k1 - 1; a <= k1 + 1; ++a) {
      auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{a, k2 - 1, 0});
      for (; it != keys_.end() && it->k1 == a && it->k2 <= k2 + 1; ++it) {
        if (it->i == i) continue;
        const double dx = points_[it->i].d1 - p.d1, dy = points_[it->i].d2 - p.d2;
        if (dx * dx + dy * dy <= radius * radius) f(it->i, dx, dy);
      }
    }
  }

 private:
  struct Key {
    long long k1, k2;
    std::size_t i;
    bool operator<(const Key& o) const {
      if (k1 != o.k1) return k1 < o.k1;
      if (k2 != o.k2) return k2 < o.k2;
      return i < o.i;
    }
  };
  long long key(double v) const {
    const double c = std::floor(v / cell_);
    return static_cast<long long>(std::clamp(c, -1e15, 1e15));
  }
  std::span<const Point> points_;
  double cell_;
  std::vector<Key> keys_;
};

Links ridge_links(std::span<const Point> points) {
  const std::size_t n = points.size();
  Links out;
  out.first.assign(n + 1, 0);
  if (n < 2) return out;
  for (const Point& p : points) {
    if (!std::isfinite(p.d1) || !std::isfinite(p.d2)) return out;
  }
  // Median nearest-neighbour distance, searched within the largest radius.
  const CellGrid wide(points, kMaxLinkPx);
  std::vector<double> nearest;
  for (std::size_t i = 0; i < n; ++i) {
    double best = kInf;
    wide.neighbours(i, kMaxLinkPx, [&](std::size_t, double dx, double dy) { best = std::min(best, dx * dx + dy * dy); });
    if (best < kInf) nearest.push_back(std::sqrt(best));
  }
  if (nearest.empty()) return out;
  std::nth_element(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(nearest.size() / 2), nearest.end());
  const double radius = std::clamp(kLinkSpacings * nearest[nearest.size() / 2], kMinLinkPx, kMaxLinkPx);
  const CellGrid grid(points, radius);

  // Local direction: the main axis of the neighbours' offsets.
  std::vector<std::array<double, 2>> dir(n, {0.0, 0.0});
  for (std::size_t i = 0; i < n; ++i) {
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    grid.neighbours(i, radius, [&](std::size_t, double dx, double dy) {
      sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
    });
    if (sxx + syy <= 0.0) continue;
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    dir[i] = {std::cos(angle), std::sin(angle)};
  }
  auto along = [&](std::size_t i, double dx, double dy) {
    const double across = std::fabs(dir[i][0] * dy - dir[i][1] * dx);
    return across <= std::max(kAcrossPx, kAcrossSlope * std::sqrt(dx * dx + dy * dy));
  };
  for (std::size_t i = 0; i < n; ++i) {
    grid.neighbours(i, radius, [&](std::size_t j, double dx, double dy) {
      if (along(i, dx, dy) && along(j, -dx, -dy)) out.to.push_back(j);
    });
    out.first[i + 1] = out.to.size();
  }
  return out;
}

// Signed first-order distance (negative inside the ellipse).
double signed_distance(const std::array<double, 6>& k, double x, double y) {
  const ConicAt v = evaluate(k, x, y);
  const double norm = std::sqrt(v.gx * v.gx + v.gy * v.gy);
  return norm < 1e-30 ? 0.0 : v.q / norm;
}

// Two rings closer than twice the inlier threshold can both lie within it of
// an ellipse between them. Their points then form two groups of signed
// distance, far apart against their spread; one ring's points form one.
// Returns the cut between the groups when there are two, each holding at
// least kMinGroupShare of the points (and 5).
constexpr double kMinGroupShare = 0.15;
constexpr double kGroupSeparationSigmas = 4.0;
constexpr double kMinGroupSeparationPx = 0.5;

std::optional<double> two_group_cut(std::vector<double> v) {
  const std::size_t n = v.size();
  const auto min_group = std::max<std::size_t>(5, static_cast<std::size_t>(std::ceil(kMinGroupShare * double(n))));
  if (n < 2 * min_group) return std::nullopt;
  std::sort(v.begin(), v.end());
  std::vector<double> sum(n + 1, 0.0), sum2(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) sum[i + 1] = sum[i] + v[i], sum2[i + 1] = sum2[i] + v[i] * v[i];
  // The cut with the largest between-group variance (Otsu's rule).
  std::size_t best = 0;
  double best_between = -1.0;
  for (std::size_t k = min_group; k + min_group <= n; ++k) {
    const double m1 = sum[k] / double(k), m2 = (sum[n] - sum[k]) / double(n - k);
    const double between = double(k) * double(n - k) * (m2 - m1) * (m2 - m1);
    if (between > best_between) best_between = between, best = k;
  }
  const double k = double(best), r = double(n - best);
  const double m1 = sum[best] / k, m2 = (sum[n] - sum[best]) / r;
  const double within = ((sum2[best] - k * m1 * m1) + (sum2[n] - sum2[best] - r * m2 * m2)) / double(n - 2);
  const double gap = m2 - m1;
  if (gap < kMinGroupSeparationPx || gap * gap < kGroupSeparationSigmas * kGroupSeparationSigmas * within) {
    return std::nullopt;
  }
  return 0.5 * (v[best - 1] + v[best]);
}

// Band of the samples taken by distance from the ring centre, round the
// first point's distance: the larger of a few inlier thresholds and a few
// percent of it.
constexpr double kLocalBandThresholds = 3.0;
constexpr double kLocalBandRelative = 0.03;
// Adaptive sample count: confidence of drawing one clean sample, and the
// fewest samples drawn per search whatever the estimate says.
constexpr double kSampleConfidence = 0.99;
constexpr std::size_t kMinSamples = 50;
// The search ends after this many refused ellipses in a row (too eccentric,
// two rings, too little support once refitted); the points of a refused one
// are only no longer sampled, so that one short, badly conditioned arc does
// not end the search for the rings still to be found.
constexpr std::size_t kMaxRefusedInARow = 4;
// Draws of a first point in a chain long enough to sample from, before a
// sample is taken anywhere instead.
constexpr int kFirstPointDraws = 8;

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
  // anywhere and the other four near it on its ring, found two ways taking
  // turns. The chain of ridge links it lies on is one ring's arc whatever
  // the tilt, but may be short (a badly conditioned fit); the points at
  // about the same distance from the common ring centre reach round the
  // whole ring, but with a tilted detector a ring's distance from that
  // centre varies round it, hence a band of a few percent, which then takes
  // in neighbouring rings.
  const Links links = ridge_links(points);
  std::optional<Point> centre;
  if (auto c = estimate_ring_center(points, RingCenterSettings{})) centre = c->center;
  std::vector<std::pair<double, std::size_t>> by_radius;  // (radius, position in rem), sampleable only
  std::vector<bool> set_aside(points.size(), false);
  std::vector<std::size_t> pool;                       // sampleable positions in rem
  std::vector<std::size_t> chain_of;                   // per position in rem
  std::vector<std::vector<std::size_t>> chains;        // positions in rem
  std::vector<std::size_t> position(points.size());
  std::vector<std::size_t> stack;
  std::size_t refused_in_a_row = 0;
  while (res.ellipses.size() < s.max_ellipses && rem.size() >= m5) {
    const std::size_t m = rem.size();
    pool.clear();
    for (std::size_t i = 0; i < m; ++i) {
      position[rem.index[i]] = i;
      if (!set_aside[rem.index[i]]) pool.push_back(i);
    }
    if (pool.size() < 5) break;
    // Chains among the sampleable points still unassigned.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    chain_of.assign(m, kNone);
    chains.clear();
    for (const std::size_t seed : pool) {
      if (chain_of[seed] != kNone) continue;
      chains.emplace_back();
      chain_of[seed] = chains.size() - 1;
      stack.assign(1, seed);
      while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        chains.back().push_back(at);
        const std::size_t idx = rem.index[at];
        for (std::size_t l = links.first[idx]; l < links.first[idx + 1]; ++l) {
          const std::size_t j = links.to[l];
          if (res.assignments[j] || set_aside[j]) continue;
          const std::size_t pj = position[j];
          if (chain_of[pj] != kNone) continue;
          chain_of[pj] = chains.size() - 1;
          stack.push_back(pj);
        }
      }
    }
    by_radius.clear();
    if (centre) {
      for (const std::size_t i : pool) {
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
      std::size_t near_count = 0;
      const bool by_chain = iter % 2 == 0 || !centre;
      std::size_t lo = 0;
      const std::vector<std::size_t>* chain = nullptr;
      if (by_chain) {
        for (int draw = 0; draw < kFirstPointDraws; ++draw) {
          pick[0] = pool[rng.index(pool.size())];
          chain = &chains[chain_of[pick[0]]];
          if (chain->size() >= 5) break;
        }
        near_count = chain->size();
      } else {
        pick[0] = pool[rng.index(pool.size())];
        const double r0 = std::hypot(rem.x[pick[0]] - centre->d1, rem.y[pick[0]] - centre->d2);
        const double half = std::max(kLocalBandThresholds * s.inlier_threshold, kLocalBandRelative * r0);
        const auto cmp = [](const std::pair<double, std::size_t>& a, double v) { return a.first < v; };
        lo = static_cast<std::size_t>(
            std::lower_bound(by_radius.begin(), by_radius.end(), r0 - half, cmp) - by_radius.begin());
        near_count = static_cast<std::size_t>(
                         std::lower_bound(by_radius.begin(), by_radius.end(), r0 + half, cmp) - by_radius.begin()) -
                     lo;
      }
      const bool local = near_count >= 5;
      for (int held = 1; held < 5;) {
        const std::size_t r = local ? rng.index(near_count) : 0;
        const std::size_t p = !local ? pool[rng.index(pool.size())] : by_chain ? (*chain)[r] : by_radius[lo + r].second;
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
        // do too: w_first · w_near⁴ per sample (half the samples of each kind).
        const double w_first = static_cast<double>(count) / static_cast<double>(pool.size());
        const double w_near =
            local ? std::min(1.0, static_cast<double>(count) / static_cast<double>(near_count)) : w_first;
        const double clean = 0.5 * std::min(1.0, w_first) * std::pow(w_near, 4.0);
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
    const std::vector<std::size_t> sampled_inliers = inliers;
    auto refit = [&]() {
      return fit_points(inliers.size(),
                        [&](std::size_t i) { return std::pair{rem.x[inliers[i]], rem.y[inliers[i]]}; });
    };
    std::optional<EllipseFit> model = refit();
    if (!model) model = best;
    bool refused = too_eccentric(*model, s.max_axis_ratio);
    if (!refused) {
      rem.inliers(model->conic, is_inlier, inliers);
      // Two rings within reach of one ellipse: keep the larger group and fit
      // it alone, without taking the other back in; that ring remains for a
      // later search.
      std::vector<double> signed_d;
      for (const std::size_t pos : inliers) signed_d.push_back(signed_distance(model->conic, rem.x[pos], rem.y[pos]));
      if (const auto cut = two_group_cut(signed_d)) {
        std::vector<std::size_t> below, above;
        for (std::size_t k = 0; k < inliers.size(); ++k) (signed_d[k] < *cut ? below : above).push_back(inliers[k]);
        inliers = below.size() >= above.size() ? below : above;
        model = refit();
        refused = !model || too_eccentric(*model, s.max_axis_ratio);
        if (!refused) {
          std::erase_if(inliers, [&](std::size_t pos) { return !is_inlier(model->conic, rem.x[pos], rem.y[pos]); });
        }
      }
      refused = refused || inliers.size() < s.min_inliers;
    }
    if (refused) {
      for (const std::size_t pos : sampled_inliers) set_aside[rem.index[pos]] = true;
      if (++refused_in_a_row >= kMaxRefusedInARow) break;
      continue;
    }
    refused_in_a_row = 0;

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
