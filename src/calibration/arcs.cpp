#include "calibration/arcs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "calibration/calibrant.hpp"
#include "calibration/consensus.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Samples along a linking segment, and the share of the fainter end's height
// above the background the ridge must keep between them.
constexpr std::size_t kRidgeSamples = 12;
constexpr double kRidgeLevel = 0.3;
// Links reach at least this many mean peak spacings (the square root of the
// frame's area per peak): 24 px on a 1-Mpx frame of 4000 peaks.
constexpr double kLinkSpacings = 1.5;
// An arc needs this many peaks to be fitted, and only the few whose circles
// are best determined seed starts.
constexpr std::size_t kMinArcPeaks = 15;
constexpr std::size_t kMaxSeedArcs = 3;
// Arcs the fit may draw on, and points kept per arc.
constexpr std::size_t kMaxFitArcs = 20;
constexpr std::size_t kArcPoints = 30;
// Tolerances (pixels) for an arc's median to join the arc fit, per stage:
// every arc at first, with the tilts held, so that the distance and beam
// centre settle on all of them.
constexpr double kArcStagesPx[] = {kInf, 30.0, 12.0, 5.0};
// From a tilted start the seed arc is fitted alone first (tilts held), then
// the arcs the geometry comes near join, nearest first: arcs far from the
// seed would be misassigned before the beam centre has moved.
constexpr double kTiltedStagesPx[] = {0.0, 60.0, 30.0, 12.0, 5.0};
// Ring pairings retried from tilted starts, and the tilts (degrees) tried
// about each axis.
constexpr std::size_t kTiltPairings = 12;
// Untilted growths closer than this (relative distance, PONI pixels) are one
// geometry when pairings are chosen for tilted starts.
constexpr double kSameDistanceRel = 2e-3;
constexpr double kSamePoniPx = 5.0;
// Pairings added for tilted starts from the arcs' radii about their common
// centre, and the relative radius within which an arc lies on a ring there.
constexpr std::size_t kRadiusPairings = 64;
constexpr double kRadiusMatchRel = 0.01;
constexpr double kTiltGridDeg[] = {-10.0, -5.0, 0.0, 5.0, 10.0};
// After the first stage of every start, the starts are taken in the order of
// how many arc peaks they already put within kRankPx of a ring: the right
// pairing and tilt come among the first few, so a search that stops at a
// geometry explaining nearly every peak stops early. Of the tilted starts
// only the first kTiltedRanked are grown on.
constexpr double kRankPx = 5.0;
constexpr std::size_t kTiltedRanked = 48;
// Growths from tilted starts carried past the first kBeamSplit stages.
constexpr std::size_t kBeamSplit = 2;
constexpr std::size_t kTiltedBeamKeep = 16;
// Growths from untilted starts carried past the first kBeamSplit stages:
// the pairings tilted starts are tried on come from the distinct geometries
// among them and from the arcs' radii, so the rest need not be grown on.
constexpr std::size_t kUntiltedBeamKeep = 64;
// Stages with a wider tolerance than this (pixels) refine on every other
// point of each arc: they only bring the geometry near enough for the finer
// stages, which take every point.
constexpr double kThinAbovePx = 5.0;
// Iterations of each arc refinement: the later stages go on from it.
constexpr std::size_t kArcIterations = 12;
// Peaks used for screening at most.
constexpr std::size_t kScreenPoints = 600;
// Assignment tolerances (pixels) of the final refinements on all peaks.
constexpr double kFinalStagesPx[] = {4.0, 2.0};
constexpr std::size_t kFinalIterations = 100;
// Starts carried from screening to the final stages.
constexpr std::size_t kKeepStarts = 6;
// A growth explaining this share of the sample peaks beyond chance ends the
// search: a wrong pairing leaves whole arcs unexplained.
constexpr double kStopKappa = 0.99;
// A growth from a tilted start explaining this share beyond chance after
// the first stages is grown to the end at once, to find such a growth early.
constexpr double kPromisingKappa = 0.5;

// One pixel as 2θ facing the beam: the scale of the residuals.
double pixel_rad(const poni::PoniParams& g) { return std::sqrt(g.pixel1 * g.pixel2) / g.distance; }

// Median of a non-empty list (reordered): the mean of the two middle ones
// for an even count.
double median_of(std::vector<double>& v) {
  const std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
  const double hi = v[n / 2];
  if (n % 2 == 1) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
  return 0.5 * (lo + hi);
}

double bilinear(const ImageView& im, double r, double c) {
  const auto clip_cell = [](double x, std::size_t n) {
    const double hi = static_cast<double>(n >= 2 ? n - 2 : 0);
    return std::clamp(std::floor(x), 0.0, hi);
  };
  const double r0 = clip_cell(r, im.rows), c0 = clip_cell(c, im.cols);
  const double fr = std::clamp(r - r0, 0.0, 1.0), fc = std::clamp(c - c0, 0.0, 1.0);
  const auto i = static_cast<std::size_t>(r0), j = static_cast<std::size_t>(c0);
  return (1 - fr) * (1 - fc) * im.at(i, j) + (1 - fr) * fc * im.at(i, j + 1) + fr * (1 - fc) * im.at(i + 1, j) +
         fr * fc * im.at(i + 1, j + 1);
}

// Whether the image keeps above the background all along the segment from
// a to b: above kRidgeLevel of the fainter end's height, with both ends
// above the background and no masked sample.
bool on_one_ridge(const ImageView& im, double background, const Point& a, const Point& b) {
  double along[kRidgeSamples];
  for (std::size_t s = 0; s < kRidgeSamples; ++s) {
    const double t = static_cast<double>(s) / static_cast<double>(kRidgeSamples - 1);
    along[s] = bilinear(im, a.d1 * (1 - t) + b.d1 * t, a.d2 * (1 - t) + b.d2 * t);
    if (!std::isfinite(along[s])) return false;
  }
  const double ends = std::min(along[0], along[kRidgeSamples - 1]);
  if (!(ends > background)) return false;
  const double floor = background + kRidgeLevel * (ends - background);
  return *std::min_element(along, along + kRidgeSamples) >= floor;
}

double finite_median(const ImageView& im) {
  std::vector<double> v;
  v.reserve(im.rows * im.cols);
  for (std::size_t i = 0; i < im.rows * im.cols; ++i) {
    if (std::isfinite(im.data[i])) v.push_back(im.data[i]);
  }
  return v.empty() ? 0.0 : median_of(v);
}

struct Seed {
  std::size_t arc = 0;
  std::size_t ring = 0;  // position in the ascending ring list
};

// Arcs as one point list: arc n holds points[bounds[n]:bounds[n + 1]].
struct Arcs {
  std::vector<Point> points;
  std::vector<std::size_t> bounds{0};
  std::vector<std::size_t> label;
  // Every other point of each arc, for the coarse stages.
  std::vector<bool> every_other;

  std::size_t size() const { return bounds.size() - 1; }
  std::size_t arc_size(std::size_t n) const { return bounds[n + 1] - bounds[n]; }
  std::span<const Point> arc(std::size_t n) const {
    return std::span<const Point>(points).subspan(bounds[n], arc_size(n));
  }
  void add(std::span<const Point> pts) {
    const std::size_t n = size();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      points.push_back(pts[i]);
      label.push_back(n);
      every_other.push_back(i % 2 == 0);
    }
    bounds.push_back(points.size());
  }
};

// Rings below 90° in ascending 2θ, with their calibrant index: the nearest
// ring and the gaps between rings are looked up on that order.
struct Rings {
  std::vector<double> tth;
  std::vector<std::size_t> index;

  // Position of the nearest ring (the lower one on a tie).
  std::size_t nearest(double t) const {
    const std::size_t n = tth.size();
    if (n < 2) return 0;
    std::size_t hi = static_cast<std::size_t>(std::lower_bound(tth.begin(), tth.end(), t) - tth.begin());
    hi = std::clamp<std::size_t>(hi, 1, n - 1);
    const std::size_t lo = hi - 1;
    return std::fabs(t - tth[lo]) <= std::fabs(t - tth[hi]) ? lo : hi;
  }
};

struct Growth {
  poni::PoniParams geometry;
  Seed seed;
  poni::PoniParams start;
  double kappa = 0.0;  // on the screening sample
};

// fn(i) for every i in [0, n) on the pool, a block at a time, handed to
// take(i, result) in order; take returning false ends the run. Only the
// order of `take` calls decides, so the outcome does not depend on the
// number of threads.
template <class T, class Fn, class Take>
void in_order(std::size_t n, Fn&& fn, Take&& take) {
  const std::size_t block = std::max<std::size_t>(1, 2 * core::pool_num_threads());
  for (std::size_t b = 0; b < n; b += block) {
    const std::size_t e = std::min(n, b + block);
    std::vector<T> out(e - b);
    core::parallel_for_blocks(e - b, 1, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) out[i] = fn(b + i);
    });
    for (std::size_t i = b; i < e; ++i) {
      if (!take(i, std::move(out[i - b]))) return;
    }
  }
}

class ArcSearch {
 public:
  ArcSearch(Arcs arcs, Rings rings, std::vector<Point> sample, const std::vector<double>& d_spacings,
            const FixFlags& fixed)
      : arcs_(std::move(arcs)), rings_(std::move(rings)), sample_(std::move(sample)), d_(d_spacings),
        fixed_(fixed) {}

  const Arcs& arcs() const { return arcs_; }
  const Rings& rings() const { return rings_; }

  // Per arc: its ring (the median of its points' nearest rings, as a
  // position in the ring list) and the median offset (pixels) of its points
  // on that ring; +∞ for an arc with none. Offsets are in pixels from the
  // local slope of 2θ: a pixel subtends less 2θ on a strongly tilted
  // detector than facing the beam, and a tolerance in 2θ would let such
  // geometries explain everything.
  void offsets(const poni::PoniParams& g, std::vector<std::size_t>& ring, std::vector<double>& med_off) const {
    const std::size_t n = arcs_.points.size();
    std::vector<double> f1(n), f2(n), tth(n), slope(n);
    for (std::size_t i = 0; i < n; ++i) f1[i] = arcs_.points[i].d1 + 0.5, f2[i] = arcs_.points[i].d2 + 0.5;
    geometry::two_theta_slope_at(g, f1.data(), f2.data(), n, tth.data(), slope.data());
    std::vector<double> k(n), off(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = rings_.nearest(tth[i]);
      k[i] = static_cast<double>(r);
      off[i] = std::fabs(tth[i] - rings_.tth[r]) / std::max(slope[i], 1e-300);
    }
    const std::vector<double> ring_med = group_medians(k, arcs_.bounds);
    ring.assign(arcs_.size(), 0);
    for (std::size_t a = 0; a < arcs_.size(); ++a) ring[a] = static_cast<std::size_t>(ring_med[a]);
    std::vector<bool> on(n);
    for (std::size_t i = 0; i < n; ++i) on[i] = static_cast<std::size_t>(k[i]) == ring[arcs_.label[i]];
    med_off = group_medians(off, arcs_.bounds, on);
  }

  // How well a rough geometry lies on the arcs: the points of the arcs whose
  // median lies within kRankPx of a ring.
  std::size_t score(const poni::PoniParams& g) const {
    std::vector<std::size_t> ring;
    std::vector<double> med_off;
    offsets(g, ring, med_off);
    std::size_t s = 0;
    for (std::size_t a = 0; a < arcs_.size(); ++a) s += med_off[a] <= kRankPx ? arcs_.arc_size(a) : 0;
    return s;
  }

  // Refine on whole arcs through `stages` (numbered from `first` when a
  // growth is resumed): each arc takes the ring nearest its median 2θ and
  // joins the fit when its median lies within the stage's tolerance (the
  // seed arc always does, on its own ring). Arcs are assigned as a whole, so
  // the wide early tolerances do not mix rings within one arc. Stage 0 holds
  // the tilts: a circle start has none to offer.
  std::optional<poni::PoniParams> grow_by_arcs(poni::PoniParams g, const Seed& seed, std::span<const double> stages,
                                               std::size_t first) const {
    std::vector<std::size_t> ring;
    std::vector<double> med_off;
    for (std::size_t s = 0; s < stages.size(); ++s) {
      const std::size_t stage = first + s;
      const double px = stages[s];
      std::vector<bool> joins(arcs_.size(), false);
      if (px > 0.0) {
        offsets(g, ring, med_off);
        for (std::size_t a = 0; a < arcs_.size(); ++a) joins[a] = std::isfinite(med_off[a]) && med_off[a] <= px;
      } else {
        // The seed arc alone: nothing to measure on the others.
        ring.assign(arcs_.size(), 0);
      }
      ring[seed.arc] = seed.ring;
      joins[seed.arc] = true;
      const auto joined = static_cast<std::size_t>(std::count(joins.begin(), joins.end(), true));
      if (joined < 2 && stage > 0) return std::nullopt;
      ControlPoints cp;
      for (std::size_t i = 0; i < arcs_.points.size(); ++i) {
        const std::size_t a = arcs_.label[i];
        if (!joins[a] || (px > kThinAbovePx && !arcs_.every_other[i])) continue;
        cp.add(arcs_.points[i].d1, arcs_.points[i].d2, rings_.index[ring[a]]);
      }
      RefineSettings rs;
      rs.loss = Loss::huber(2.0 * pixel_rad(g));
      rs.max_iter = kArcIterations;
      rs.fixed = fixed_;
      if (stage == 0) rs.fixed[kRot1] = rs.fixed[kRot2] = rs.fixed[kRot3] = true;
      try {
        g = refine(g, cp, d_, rs).poni;
      } catch (const InvalidValue&) {
        return std::nullopt;
      }
      if (!physically_plausible(g)) return std::nullopt;
    }
    return g;
  }

  Explained explained(const poni::PoniParams& g) const {
    return explained_by(g, sample_, ring_table(d_, g.wavelength));
  }

  // Every (start, seed) through the first of `stages`, the `limit` best by
  // score first (equal scores in the starts' order).
  std::vector<Growth> ranked(const std::vector<std::pair<poni::PoniParams, Seed>>& starts,
                             std::span<const double> stages, std::size_t limit) const {
    struct Ranked {
      std::optional<poni::PoniParams> g;
      std::size_t score = 0;
    };
    std::vector<Ranked> out(starts.size());
    core::parallel_for_blocks(starts.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        out[i].g = grow_by_arcs(starts[i].first, starts[i].second, stages.first(1), 0);
        if (out[i].g) out[i].score = score(*out[i].g);
      }
    });
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (out[i].g) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return out[a].score > out[b].score; });
    if (order.size() > limit) order.resize(limit);
    std::vector<Growth> items;
    for (std::size_t i : order) items.push_back({*out[i].g, starts[i].second, starts[i].first, 0.0});
    return items;
  }

  // Grow every ranked item on to the end of the first kBeamSplit stages,
  // then only the `keep` explaining most sample peaks through the rest: from
  // tilted starts the early stages already tell the hopeless ones apart. A
  // growth that already explains many sample peaks halfway is grown on at
  // once, and if it then explains nearly all of them the search ends with it
  // alone: nothing can do better. Sorted by kappa, best first.
  std::vector<Growth> beam(const std::vector<Growth>& items, std::span<const double> stages, std::size_t keep) const {
    const auto rest = stages.subspan(kBeamSplit);
    struct Early {
      bool partial = false;
      std::optional<poni::PoniParams> g;
      double kappa = 0.0;
    };
    auto early = [&](std::size_t i) {
      Early out;
      const Growth& it = items[i];
      out.g = grow_by_arcs(it.geometry, it.seed, stages.subspan(1, kBeamSplit - 1), 1);
      if (!out.g) return out;
      if (keep < items.size()) {
        const double kappa = explained(*out.g).kappa;
        if (kappa < kPromisingKappa) {
          out.partial = true;
          out.kappa = kappa;
          return out;
        }
      }
      out.g = grow_by_arcs(*out.g, it.seed, rest, kBeamSplit);
      if (out.g) out.kappa = explained(*out.g).kappa;
      return out;
    };
    std::vector<Growth> partial, grown;
    bool stopped = false;
    in_order<Early>(items.size(), early, [&](std::size_t i, Early&& out) {
      if (!out.g) return true;
      Growth gr{*out.g, items[i].seed, items[i].start, out.kappa};
      if (out.partial) {
        partial.push_back(std::move(gr));
        return true;
      }
      grown.push_back(std::move(gr));
      if (out.kappa >= kStopKappa) stopped = true;
      return !stopped;
    });
    if (stopped) return {grown.back()};
    by_kappa(partial);
    const std::size_t n_more = keep > grown.size() ? std::min(keep - grown.size(), partial.size()) : 0;
    std::vector<std::optional<poni::PoniParams>> last(n_more);
    core::parallel_for_blocks(n_more, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) last[i] = grow_by_arcs(partial[i].geometry, partial[i].seed, rest, kBeamSplit);
    });
    for (std::size_t i = 0; i < n_more; ++i) {
      if (!last[i]) continue;
      grown.push_back({*last[i], partial[i].seed, partial[i].start, explained(*last[i]).kappa});
    }
    by_kappa(grown);
    return grown;
  }

  static void by_kappa(std::vector<Growth>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Growth& a, const Growth& b) { return a.kappa > b.kappa; });
  }

 private:
  Arcs arcs_;
  Rings rings_;
  std::vector<Point> sample_;
  const std::vector<double>& d_;
  FixFlags fixed_;
};

poni::PoniParams circle_start(double p1, double p2, double wavelength, double distance, const Point& centre) {
  poni::PoniParams g;
  g.pixel1 = p1;
  g.pixel2 = p2;
  g.distance = distance;
  g.poni1 = (centre.d1 + 0.5) * p1;
  g.poni2 = (centre.d2 + 0.5) * p2;
  g.rot1 = g.rot2 = g.rot3 = 0.0;
  g.wavelength = wavelength;
  return g;
}

// The common centre of all arcs, each a circle about it with its own
// radius, by least squares: per arc, x² + y² = 2 cx x + 2 cy y + c_arc, the
// per-arc constants eliminated by taking every arc about its own mean. Over
// arcs spread across the frame this centre is steadier than any one short
// arc's circle of curvature, which strong tilt bends away from the beam.
std::optional<Point> common_centre(const Arcs& arcs) {
  if (arcs.size() < 2) return std::nullopt;
  double m0 = 0.0, m1 = 0.0;
  for (const Point& p : arcs.points) m0 += p.d1, m1 += p.d2;
  m0 /= static_cast<double>(arcs.points.size());
  m1 /= static_cast<double>(arcs.points.size());
  double a11 = 0.0, a12 = 0.0, a22 = 0.0, b1 = 0.0, b2 = 0.0;
  for (std::size_t n = 0; n < arcs.size(); ++n) {
    double x0 = 0.0, y0 = 0.0, q0 = 0.0;
    const auto pts = arcs.arc(n);
    for (const Point& p : pts) {
      const double x = p.d1 - m0, y = p.d2 - m1;
      x0 += x, y0 += y, q0 += x * x + y * y;
    }
    const double k = static_cast<double>(pts.size());
    x0 /= k, y0 /= k, q0 /= k;
    for (const Point& p : pts) {
      const double x = p.d1 - m0, y = p.d2 - m1;
      const double u = 2.0 * (x - x0), v = 2.0 * (y - y0), w = x * x + y * y - q0;
      a11 += u * u, a12 += u * v, a22 += v * v, b1 += u * w, b2 += v * w;
    }
  }
  const double det = a11 * a22 - a12 * a12;
  if (!(std::fabs(det) > 1e-12 * (a11 * a22)) || !std::isfinite(det)) return std::nullopt;
  return Point{m0 + (b1 * a22 - b2 * a12) / det, m1 + (a11 * b2 - a12 * b1) / det};
}

// Root-mean-square distance of an arc's points from a centre.
double radius_about(std::span<const Point> pts, const Point& c) {
  double s = 0.0;
  for (const Point& p : pts) s += (p.d1 - c.d1) * (p.d1 - c.d1) + (p.d2 - c.d2) * (p.d2 - c.d2);
  return std::sqrt(s / static_cast<double>(pts.size()));
}

// The `limit` pairings (of `starts`, one per seed arc and ring) whose
// distance puts most arcs on a ring, judged by their radii about the arcs'
// common centre (within kRadiusMatchRel; then by the median offset): a
// cheap ranking that ignores tilt, to choose pairings for tilted starts.
std::vector<std::pair<poni::PoniParams, Seed>> radius_pairings(const Arcs& arcs, const Rings& rings,
                                                               const std::vector<std::pair<poni::PoniParams, Seed>>& starts,
                                                               std::size_t limit) {
  const auto centre = common_centre(arcs);
  if (!centre || starts.empty()) return {};
  std::vector<double> radius(arcs.size());
  for (std::size_t k = 0; k < arcs.size(); ++k) radius[k] = radius_about(arcs.arc(k), *centre);
  const double pixel = std::sqrt(starts.front().first.pixel1 * starts.front().first.pixel2);
  struct Rank {
    std::size_t matched = 0;
    double median_px = 0.0;
  };
  std::vector<Rank> rank(starts.size());
  std::vector<double> off(arcs.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Seed& seed = starts[i].second;
    const double distance = radius[seed.arc] * pixel / std::tan(rings.tth[seed.ring]);
    for (std::size_t k = 0; k < arcs.size(); ++k) {
      const std::size_t j = rings.nearest(std::atan(radius[k] * pixel / distance));
      off[k] = std::fabs(std::tan(rings.tth[j]) * distance / pixel - radius[k]);
      rank[i].matched += off[k] < kRadiusMatchRel * radius[k] ? 1 : 0;
    }
    rank[i].median_px = median_of(off);
  }
  std::vector<std::size_t> order(starts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rank[a].matched != rank[b].matched) return rank[a].matched > rank[b].matched;
    return rank[a].median_px < rank[b].median_px;
  });
  if (order.size() > limit) order.resize(limit);
  std::vector<std::pair<poni::PoniParams, Seed>> out;
  for (std::size_t i : order) out.push_back(starts[i]);
  return out;
}

// The `limit` arcs whose circles of curvature are best determined
// (curvature_weight), with their circles, best first (equal ones in arc
// order). The longest arcs in peaks are often those of the dense outer
// rings, long in pixels but barely curved on their large radius, whose
// circles (and the distances they give) are the least certain.
std::vector<std::pair<std::size_t, Circle>> seed_arcs(const Arcs& arcs, std::size_t limit) {
  std::vector<std::pair<std::size_t, Circle>> fitted;
  std::vector<double> score;
  for (std::size_t n = 0; n < arcs.size(); ++n) {
    const auto pts = arcs.arc(n);
    const auto circle = fit_circle(pts);
    if (!circle) continue;
    fitted.emplace_back(n, *circle);
    score.push_back(curvature_weight(pts, *circle));
  }
  std::vector<std::size_t> order(fitted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  if (order.size() > limit) order.resize(limit);
  std::vector<std::pair<std::size_t, Circle>> out;
  for (std::size_t i : order) out.push_back(fitted[i]);
  return out;
}

}  // namespace

std::vector<std::vector<std::size_t>> arcs_of(std::span<const Point> peaks, const ImageView& image, double link_px) {
  const std::size_t n = peaks.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  const auto root = [&](std::size_t k) {
    while (parent[k] != k) {
      parent[k] = parent[parent[k]];
      k = parent[k];
    }
    return k;
  };
  if (n > 1 && image.rows >= 2 && image.cols >= 2) {
    const double background = finite_median(image);
    // Cells of link_px: a peak's partners lie in its own or a neighbouring cell.
    const auto cell = [&](const Point& p) {
      return std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(std::floor(p.d1 / link_px)),
                                                   static_cast<std::int64_t>(std::floor(p.d2 / link_px))};
    };
    const auto key = [](std::int64_t a, std::int64_t b) {
      return (static_cast<std::uint64_t>(a) << 32) ^ (static_cast<std::uint64_t>(b) & 0xffffffffu);
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [a, b] = cell(peaks[i]);
      cells[key(a, b)].push_back(i);
    }
    // The ridge tests are independent: taken on the pool, joined in order.
    std::vector<std::vector<std::size_t>> partners(n);
    core::parallel_for_blocks(n, 64, [&](std::size_t b0, std::size_t e0) {
      for (std::size_t i = b0; i < e0; ++i) {
        const auto [a, b] = cell(peaks[i]);
        for (std::int64_t da = -1; da <= 1; ++da) {
          for (std::int64_t db = -1; db <= 1; ++db) {
            const auto it = cells.find(key(a + da, b + db));
            if (it == cells.end()) continue;
            for (std::size_t j : it->second) {
              if (j <= i) continue;
              const double x = peaks[i].d1 - peaks[j].d1, y = peaks[i].d2 - peaks[j].d2;
              if (x * x + y * y > link_px * link_px) continue;
              if (on_one_ridge(image, background, peaks[i], peaks[j])) partners[i].push_back(j);
            }
          }
        }
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j : partners[i]) {
        const std::size_t ri = root(i), rj = root(j);
        if (ri != rj) parent[ri] = rj;
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::size_t, std::size_t> group_of;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [it, added] = group_of.try_emplace(root(k), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

double arc_link_px(std::size_t rows, std::size_t cols, std::size_t n_peaks) {
  if (n_peaks == 0) return kArcLinkPx;
  const double spacing = std::sqrt(static_cast<double>(rows) * static_cast<double>(cols) / static_cast<double>(n_peaks));
  return std::max(kArcLinkPx, kLinkSpacings * spacing);
}

double curvature_weight(std::span<const Point> arc, const Circle& circle) {
  if (arc.empty()) return 0.0;
  // The arc's angular span about the centre: the largest gap between the
  // points' directions is the part of the circle the arc leaves out.
  std::vector<double> phi;
  for (const Point& p : arc) phi.push_back(std::atan2(p.d2 - circle.centre.d2, p.d1 - circle.centre.d1));
  std::sort(phi.begin(), phi.end());
  double gap = phi.front() + 2.0 * std::numbers::pi - phi.back();
  for (std::size_t i = 1; i < phi.size(); ++i) gap = std::max(gap, phi[i] - phi[i - 1]);
  const double span = std::min(2.0 * std::numbers::pi - gap, std::numbers::pi);
  const double sagitta = circle.radius * (1.0 - std::cos(0.5 * span));
  return sagitta * std::sqrt(static_cast<double>(arc.size()));
}

std::optional<Circle> fit_circle(std::span<const Point> points) {
  if (points.size() < 3) return std::nullopt;
  // x² + y² = a x + b y + c by least squares, centred on the mean for a
  // well-conditioned system: centre (a/2, b/2), r² = c + a²/4 + b²/4.
  double mx = 0.0, my = 0.0;
  for (const Point& p : points) mx += p.d1, my += p.d2;
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double m[3][4] = {};
  for (const Point& p : points) {
    const double x = p.d1 - mx, y = p.d2 - my;
    const double row[3] = {x, y, 1.0};
    const double rhs = x * x + y * y;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += row[i] * row[j];
      m[i][3] += row[i] * rhs;
    }
  }
  // Gaussian elimination with partial pivoting on the normal equations.
  for (int c = 0; c < 3; ++c) {
    int piv = c;
    for (int r = c + 1; r < 3; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    }
    if (!(std::fabs(m[piv][c]) > 1e-12 * (std::fabs(m[0][0]) + std::fabs(m[1][1]) + 1.0))) return std::nullopt;
    std::swap(m[c], m[piv]);
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int j = c; j < 4; ++j) m[r][j] -= f * m[c][j];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
  const double cx = a / 2, cy = b / 2;
  const double r2 = c + cx * cx + cy * cy;
  if (!(r2 > 0.0) || !std::isfinite(r2)) return std::nullopt;
  return Circle{{cx + mx, cy + my}, std::sqrt(r2)};
}

std::vector<double> group_medians(std::span<const double> values, std::span<const std::size_t> bounds,
                                  const std::vector<bool>& use) {
  std::vector<double> out;
  std::vector<double> v;
  for (std::size_t n = 0; n + 1 < bounds.size(); ++n) {
    v.clear();
    for (std::size_t i = bounds[n]; i < bounds[n + 1]; ++i) {
      if (use.empty() || use[i]) v.push_back(values[i]);
    }
    out.push_back(v.empty() ? kInf : median_of(v));
  }
  return out;
}

std::optional<ArcResult> calibrate_from_arcs(const ImageView& image, std::span<const Point> peaks,
                                             const std::vector<double>& d_spacings, double wavelength_m,
                                             double pixel1, double pixel2, const FixFlags& fixed) {
  if (peaks.size() < kMinArcPeaks) return std::nullopt;
  std::vector<std::vector<std::size_t>> groups =
      arcs_of(peaks, image, arc_link_px(image.rows, image.cols, peaks.size()));
  if (groups.size() > kMaxFitArcs) groups.resize(kMaxFitArcs);
  Arcs arcs;
  for (const auto& g : groups) {
    if (g.size() < kMinArcPeaks) continue;
    // Each arc thinned to a few dozen points: enough for its shape.
    const std::size_t step = std::max<std::size_t>(1, g.size() / kArcPoints);
    std::vector<Point> pts;
    for (std::size_t i = 0; i < g.size(); i += step) pts.push_back(peaks[g[i]]);
    arcs.add(pts);
  }
  if (arcs.size() == 0) return std::nullopt;
  Rings rings;
  {
    const auto angles = ring_angles(d_spacings, wavelength_m);
    std::vector<std::pair<double, std::size_t>> v;
    for (std::size_t k = 0; k < angles.size(); ++k) {
      if (angles[k] && *angles[k] > 0.0 && *angles[k] < std::numbers::pi / 2) v.emplace_back(*angles[k], k);
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [a, k] : v) rings.tth.push_back(a), rings.index.push_back(k);
  }
  if (rings.tth.empty()) return std::nullopt;
  const std::size_t n_arcs = arcs.size();
  ArcSearch search(std::move(arcs), std::move(rings), thin_peaks(peaks, kScreenPoints), d_spacings, fixed);
  const Rings& rs = search.rings();

  std::vector<std::pair<poni::PoniParams, Seed>> starts;
  for (const auto& [n, circle] : seed_arcs(search.arcs(), kMaxSeedArcs)) {
    for (std::size_t r = 0; r < rs.tth.size(); ++r) {
      const double distance = circle.radius * std::sqrt(pixel1 * pixel2) / std::tan(rs.tth[r]);
      starts.push_back({circle_start(pixel1, pixel2, wavelength_m, distance, circle.centre), Seed{n, r}});
    }
  }
  // Every pairing is grown through the first stages; only the best
  // kUntiltedBeamKeep by then, and those already promising, to the end.
  const std::vector<Growth> items = search.ranked(starts, kArcStagesPx, starts.size());
  std::vector<Growth> screened = search.beam(items, kArcStagesPx, std::min(items.size(), kUntiltedBeamKeep));
  // Short arcs of a few rings leave tilt and PONI nearly interchangeable, and
  // a start without tilt can settle in the wrong valley: the best ring
  // pairings are tried again from tilted starts that keep the seed ring's
  // ellipse centre at the arc's centre of curvature.
  if (screened.empty() || screened.front().kappa < kMinKappa) {
    std::vector<double> grid1{0.0}, grid2{0.0};
    if (!fixed[kRot1] || !fixed[kRot2]) {
      std::vector<double> grid;
      for (double t : kTiltGridDeg) grid.push_back(t * std::numbers::pi / 180.0);
      if (!fixed[kRot1]) grid1 = grid;
      if (!fixed[kRot2]) grid2 = grid;
    }
    std::vector<std::pair<poni::PoniParams, Seed>> tilted_starts;
    // Pairings to tilt: the best distinct geometries the untilted starts
    // reached (several seed arcs often reach the same one), then the
    // pairings whose distance puts most arcs' radii about the arcs' common
    // centre on a ring. Untilted growths of a strongly tilted frame settle
    // in wrong valleys, so their ranking alone can miss the right pairing.
    std::vector<std::pair<poni::PoniParams, Seed>> pairings;
    const auto has = [&](const Seed& seed) {
      return std::any_of(pairings.begin(), pairings.end(), [&](const auto& p) {
        return p.second.arc == seed.arc && p.second.ring == seed.ring;
      });
    };
    {
      std::vector<const Growth*> distinct;
      for (const Growth& q : screened) {
        if (distinct.size() >= kTiltPairings) break;
        const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const Growth* o) {
          return std::fabs(o->geometry.distance / q.geometry.distance - 1.0) < kSameDistanceRel &&
                 std::hypot((o->geometry.poni1 - q.geometry.poni1) / pixel1,
                            (o->geometry.poni2 - q.geometry.poni2) / pixel2) < kSamePoniPx;
        });
        if (seen) continue;
        distinct.push_back(&q);
        pairings.push_back({q.start, q.seed});
      }
    }
    for (const auto& [start, seed] : radius_pairings(search.arcs(), rs, starts, kRadiusPairings)) {
      if (!has(seed)) pairings.push_back({start, seed});
    }
    for (const auto& [s, seed] : pairings) {
      for (double t1 : grid1) {
        for (double t2 : grid2) {
          if (t1 == 0.0 && t2 == 0.0) continue;
          // The centre of the seed ring's ellipse lies beyond the beam
          // centre, by a factor that grows with its angle.
          const double tau = std::hypot(t1, t2), alpha = rs.tth[seed.ring];
          const double q = std::cos(tau) * std::cos(tau) - std::sin(alpha) * std::sin(alpha);
          if (q <= 0.0) continue;
          const double f = s.distance * std::cos(tau) * std::cos(tau) / q;
          poni::PoniParams g = s;
          g.rot1 = t1;
          g.rot2 = t2;
          g.poni1 = s.poni1 - f * std::tan(t2);
          g.poni2 = s.poni2 + f * std::tan(t1);
          tilted_starts.push_back({g, seed});
        }
      }
    }
    std::vector<Growth> tilted =
        search.beam(search.ranked(tilted_starts, kTiltedStagesPx, kTiltedRanked), kTiltedStagesPx, kTiltedBeamKeep);
    screened.insert(screened.end(), tilted.begin(), tilted.end());
    ArcSearch::by_kappa(screened);
  }
  if (screened.size() > kKeepStarts) screened.resize(kKeepStarts);

  const std::vector<bool> isolated = isolated_peaks(peaks);
  struct Final {
    std::optional<poni::PoniParams> g;
    Explained e;
  };
  std::optional<ArcResult> best;
  in_order<Final>(
      screened.size(),
      [&](std::size_t i) {
        Final out;
        const poni::PoniParams& start = screened[i].geometry;
        RefineSettings rs_final;
        rs_final.loss = Loss::huber(pixel_rad(start));
        rs_final.max_iter = kFinalIterations;
        rs_final.fixed = fixed;
        if (auto r = grow_and_refine(start, peaks, d_spacings, rs_final, kFinalStagesPx)) {
          out.g = r->poni;
          out.e = explained_by(*out.g, peaks, ring_table(d_spacings, out.g->wavelength), isolated);
        }
        return out;
      },
      [&](std::size_t, Final&& out) {
        if (!out.g) return true;
        if (!best || out.e.kappa > best->kappa) {
          best = ArcResult{*out.g, out.e.share, out.e.kappa, n_arcs};
          if (out.e.kappa >= kStopKappa) return false;
        }
        return true;
      });
  if (!best || best->share_explained < kMinShareExplained || best->kappa < kMinKappa) return std::nullopt;
  return best;
}

}  // namespace velquist::calibration
