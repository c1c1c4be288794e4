#include "lut/robust.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "lut/pixel_order_walk.hpp"
#include "lut/values.hpp"

namespace velquist::lut {

namespace {

// What the reductions read of one usable entry. The terms are written as the
// mean kernel writes them (1·x is not formed where the table has no
// weights), so that the sums match it to the bit.
struct Entry {
  double x;   // corrected value I / c
  double wI;  // w·I (I without weights)
  double u;   // w·c (c without weights)
};

// Sums over the usable entries of a row, in row order, taken as they are
// gathered: Σ w·I, Σ w·c, Σ w and Σ v.
struct RowSums {
  double S = 0.0, N = 0.0, W = 0.0, V = 0.0;
};

// A row's usable entries and, beside them and only where needed, what the
// final sums read of them:
//   w: the weight, for weighted tables (elsewhere every weight is 1);
//   v: w²·var (var without weights), with errors.
struct RowSpan {
  Entry* e;
  double* w;  // null: every weight is 1
  double* v;  // null: no errors
  std::size_t n;
  RowSums all;  // of the n entries gathered
};

// A worker's room for the usable entries of one row, kept from row to row
// and frame to frame: fresh pages for every row would cost more than the
// reduction.
struct RowBuffer {
  std::vector<Entry> entry;
  std::vector<double> w, v;

  RowSpan span(std::size_t n, bool weighted, bool errors) {
    if (entry.size() < n) entry.resize(n);
    if (weighted && w.size() < n) w.resize(n);
    if (errors && v.size() < n) v.resize(n);
    return RowSpan{entry.data(), weighted ? w.data() : nullptr, errors ? v.data() : nullptr, n, {}};
  }
};

// A group's pixels as the frame gives them: the value I (the raw value R less
// the dark, when one is given), its corrected value x = I / c (NaN where I or
// x is not finite: then none of the pixel's entries is usable) and, with
// errors, the variance (R's Poisson one plus the dark's, or the given
// array's), as for the means. Read once per group, in increasing pixel order,
// in the frame's own type (T).
struct GroupValues {
  std::vector<double> I, x, var;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pixels read ahead: a group's pixels run in short stretches of image rows
// across a ring, and the frame's lines arrive from memory long after they are
// asked for; measured on the outlier-rejection benchmark.
constexpr std::size_t kPrefetchAhead = 256;

template <class T>
void read_group(const ReductionRows& rows, std::size_t g, const PixelData& px, bool errors, GroupValues& out) {
  const std::size_t begin = rows.group_pixel_ptr[g], n = rows.group_pixel_ptr[g + 1] - begin;
  const PixelIndex* pixel = rows.group_pixel.data() + begin;
  const T* values = px.values.as<T>();
  const double* correction = rows.group_correction.data() + begin;
  if (out.I.size() < n) {
    out.I.resize(n);
    out.x.resize(n);
  }
  if (errors && out.var.size() < n) out.var.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PixelIndex p = pixel[i];
    if (i + kPrefetchAhead < n) __builtin_prefetch(values + pixel[i + kPrefetchAhead]);
    const double R = pixel_value(values, p);
    out.I[i] = px.dark ? R - px.dark[p] : R;
    if (errors) {
      double var = px.variance ? px.variance[p] : detail::poisson_variance(R);
      if (!px.variance && px.dark_variance) var += px.dark_variance[p];
      out.var[i] = var;
    }
  }
  // Every correction in the rows is positive and finite (reduction_rows), so
  // an entry is usable exactly where x = I / c is finite (detail::spread_value):
  // a NaN or infinite I gives a NaN or infinite x. A loop of its own, without
  // branches, so that the divisions overlap.
  const double* I = out.I.data();
  double* x = out.x.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = I[i] / correction[i];
    x[i] = xi - xi == 0.0 ? xi : kNaN;
  }
}

// The usable entries of one row of the group just read, in the row's order,
// and their sums: these chains of additions run alongside the gathering
// instead of in passes of their own.
template <bool kW>
void gather(const ReductionRows& rows, std::size_t group, std::size_t row, const GroupValues& in, RowSpan& s) {
  const std::size_t begin = rows.row_ptr[row], n = rows.row_ptr[row + 1] - begin;
  const std::uint32_t* local = rows.local.data() + begin;
  const double* weight = kW ? rows.weight.data() + begin : nullptr;
  const double* correction = rows.group_correction.data() + rows.group_pixel_ptr[group];
  std::size_t j = 0;
  double S = 0.0, N = 0.0, W = 0.0, V = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t l = local[k];
    const double x = in.x[l];
    if (x != x) continue;
    const double wk = kW ? weight[k] : 1.0;
    const double I = in.I[l];
    const double c = correction[l];
    const Entry e{x, kW ? wk * I : I, kW ? wk * c : c};
    s.e[j] = e;
    S += e.wI;
    N += e.u;
    if (kW) {
      s.w[j] = wk;
      W += wk;
    }
    if (s.v) {
      const double v = kW ? (wk * wk) * in.var[l] : in.var[l];
      s.v[j] = v;
      V += v;
    }
    ++j;
  }
  s.n = j;
  s.all = RowSums{S, N, kW ? W : static_cast<double>(j), V};
}

struct RowResult {
  double intensity = 0.0;
  double error = 0.0;
  double count = 0.0;
  double kept = 0.0;
};

// sqrt(V) / N, as the mean kernel's sqrt(max(V / N², 0)).
double mean_error(double V, double N) { return std::sqrt(std::fmax(V / (N * N), 0.0)); }

// Rows summed side by side: every sum of a row runs in its row's order, so
// one row alone leaves the adder idle between the terms of one chain; the
// terms of other rows fill those gaps. Each row's sums still take their
// terms one by one in row order, so its bits are those of the row alone.
constexpr std::size_t kLanes = 4;

// Calls body(i, k) for k = 0 … n_i − 1 of each row i, the rows taking turns
// while all have terms left.
template <std::size_t L, class Body>
void interleave(const std::size_t* n, Body&& body) {
  std::size_t common = n[0];
  for (std::size_t i = 1; i < L; ++i) common = std::min(common, n[i]);
  for (std::size_t k = 0; k < common; ++k) {
    for (std::size_t i = 0; i < L; ++i) body(i, k);
  }
  for (std::size_t i = 0; i < L; ++i) {
    for (std::size_t k = common; k < n[i]; ++k) body(i, k);
  }
}

// Σ w and Σ v of each row's first n entries, in row order (n ones sum to n
// exactly). Every row has weights, or none; variances, or none.
template <std::size_t L>
void kept_sums(RowSpan* const* row, const std::size_t* n, double* W, double* V) {
  const bool weighted = row[0]->w != nullptr, errors = row[0]->v != nullptr;
  double w[L] = {}, v[L] = {};
  if (weighted) interleave<L>(n, [&](std::size_t i, std::size_t k) { w[i] += row[i]->w[k]; });
  if (errors) interleave<L>(n, [&](std::size_t i, std::size_t k) { v[i] += row[i]->v[k]; });
  for (std::size_t i = 0; i < L; ++i) {
    W[i] = weighted ? w[i] : static_cast<double>(n[i]);
    V[i] = v[i];
  }
}

// Σ u·(x − m)² of each row's entries about its mean m.
template <std::size_t L>
void spread_sums(RowSpan* const* row, const std::size_t* n, const double* m, double* M2) {
  double a[L] = {};
  interleave<L>(n, [&](std::size_t i, std::size_t k) {
    const Entry& e = row[i]->e[k];
    const double d = e.x - m[i];
    a[i] += e.u * (d * d);
  });
  for (std::size_t i = 0; i < L; ++i) M2[i] = a[i];
}

// Moves each row's entries within `limit` of its mean m up, in row order,
// taking their Σ w·I and Σ w·c; `kept` gets their number. Survivors only are
// written, each to a place at or before its own: a round that discards every
// entry leaves them all in place.
template <std::size_t L>
void keep_within(RowSpan* const* row, const std::size_t* n, const double* m, const double* limit,
                 std::size_t* kept, double* S, double* N) {
  std::size_t j[L] = {};
  double s[L] = {}, u[L] = {};
  interleave<L>(n, [&](std::size_t i, std::size_t k) {
    RowSpan& r = *row[i];
    const Entry e = r.e[k];
    if (std::fabs(e.x - m[i]) > limit[i]) return;
    s[i] += e.wI;
    u[i] += e.u;
    if (r.w) r.w[j[i]] = r.w[k];
    if (r.v) r.v[j[i]] = r.v[k];
    r.e[j[i]++] = e;
  });
  for (std::size_t i = 0; i < L; ++i) {
    kept[i] = j[i];
    S[i] = s[i];
    N[i] = u[i];
  }
}

// f.template operator()<L>() for L = count (1 … kLanes).
template <class F>
void with_lanes(std::size_t count, F&& f) {
  static_assert(kLanes == 4);
  switch (count) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    default: f.template operator()<4>(); break;
  }
}

// The ordered rounds, as robust.hpp defines them: rounds of two passes
// each, the spread about the mean, then the survivors moved up in row order
// while their sums for the next round are taken. Clips up to kLanes rows at
// once (`count` of them) into `out`. The rows whose decisions the rounds in
// any order (below) cannot vouch for come here.
void sigma_clip(RowSpan* rows, std::size_t count, const Reduction& how, bool errors, RowResult* out) {
  double S[kLanes], N[kLanes];
  std::size_t n[kLanes];
  RowSpan* live[kLanes];
  std::size_t at[kLanes];  // the lane of each live row
  std::size_t n_live = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = RowResult{};
    if (rows[i].n == 0) continue;
    at[n_live] = i;
    live[n_live++] = &rows[i];
  }
  // Per live row (compact): its entry count, sums, mean and limit.
  std::size_t ln[kLanes], lj[kLanes];
  double lS[kLanes], lN[kLanes], m[kLanes], M2[kLanes], limit[kLanes];
  for (std::size_t i = 0; i < n_live; ++i) {
    S[at[i]] = live[i]->all.S;
    N[at[i]] = live[i]->all.N;
    n[at[i]] = live[i]->n;
  }
  for (std::size_t round = 0; round < how.clip_iterations && n_live > 0; ++round) {
    for (std::size_t i = 0; i < n_live; ++i) {
      ln[i] = n[at[i]];
      m[i] = S[at[i]] / N[at[i]];
    }
    with_lanes(n_live, [&]<std::size_t L>() { spread_sums<L>(live, ln, m, M2); });
    for (std::size_t i = 0; i < n_live; ++i) {
      limit[i] = how.clip_sigma * std::sqrt(std::fmax(M2[i] / N[at[i]], 0.0));
    }
    with_lanes(n_live, [&]<std::size_t L>() { keep_within<L>(live, ln, m, limit, lj, lS, lN); });
    // A row that discarded nothing, or would have discarded everything, is done.
    std::size_t still = 0;
    for (std::size_t i = 0; i < n_live; ++i) {
      const std::size_t lane = at[i];
      if (lj[i] == ln[i] || lj[i] == 0) continue;
      n[lane] = lj[i];
      S[lane] = lS[i];
      N[lane] = lN[i];
      at[still] = lane;
      live[still++] = live[i];
    }
    n_live = still;
  }
  // Σ w and Σ v as gathered, or, where something was discarded, of what is left.
  double W[kLanes] = {}, V[kLanes] = {};
  std::size_t n_cut = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].n == 0) continue;
    W[i] = rows[i].all.W;
    V[i] = rows[i].all.V;
    if (n[i] == rows[i].n) continue;
    at[n_cut] = i;
    ln[n_cut] = n[i];
    live[n_cut++] = &rows[i];
  }
  double lW[kLanes], lV[kLanes];
  if (n_cut > 0) with_lanes(n_cut, [&]<std::size_t L>() { kept_sums<L>(live, ln, lW, lV); });
  for (std::size_t i = 0; i < n_cut; ++i) {
    W[at[i]] = lW[i];
    V[at[i]] = lV[i];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].n == 0) continue;
    RowResult& r = out[i];
    r.intensity = S[i] / N[i];
    if (errors) r.error = mean_error(V[i], N[i]);
    r.count = W[i];
    r.kept = static_cast<double>(n[i]);
  }
}

// --- sigma clipping with rounds in any order ----------------------------------
// The result's bits depend only on which entries are kept and on the final
// sums over them in row order. The rounds themselves run in whatever order is
// fast, with one-pass statistics, and bound how far their mean and limit can
// lie from the ones the ordered arithmetic would give. An entry whose
// distance from the mean is farther than that from the limit is decided as
// the ordered rounds decide it; a row with an entry closer to it ("unsure";
// rare: the bound is a few thousand rounding errors of the row's scale) runs
// the ordered rounds instead (sigma_clip above).
//
// Each round keeps the entries within limit of the mean, |x − m| ≤ limit,
// and rounding x − m is monotonic in x: the kept entries are those whose x
// lies in an interval, the intersection of the rounds' intervals. The final
// pass takes the sums of the kept entries in row order from the group's
// values, testing each x against that interval.
//
// Most of a row's entries lie well within every round's limit: only the
// outliers and the tails are ever discarded. Reading a row, its entries
// within a robust estimate of its spread (from a sample) go into the sums of
// its core, the others into its fringe; the rounds read only the fringe, as
// long as the whole core lies surely within their limits (else the row runs
// the ordered rounds).

constexpr double kRound = 0x1p-53;  // a double's relative rounding error

// Sums over entries (x, u); see clip_stats.
struct ClipStats {
  double N = 0.0;  // Σ u
  double S = 0.0;  // Σ u·x
  double T = 0.0;  // Σ u·|x|, or a bound of it
  double Q = 0.0;  // Σ u·(x − s)² about a shift s
  double kept = 0.0, unsure = 0.0;

  ClipStats operator+(const ClipStats& o) const {
    return ClipStats{N + o.N, S + o.S, T + o.T, Q + o.Q, kept + o.kept, unsure + o.unsure};
  }
};

// The sums over the entries (x, u) kept by a round with mean m: those with
// |x − m| ≤ inner. Those with inner < |x − m| ≤ outer are unsure. Sums in any
// order, about the shift s. With kCompact the kept entries move up in place
// (in their order), so that later rounds read only them.
template <bool kCompact>
ClipStats clip_stats(double* x, double* u, std::size_t n, double m, double inner, double outer, double s,
                     std::size_t& kept) {
  constexpr std::size_t V = 4;  // independent sums: the additions of one need not wait on each other
  double N[V] = {}, S[V] = {}, T[V] = {}, Q[V] = {}, K[V] = {}, O[V] = {};
  std::size_t j = 0;
  auto add = [&](std::size_t v, double xk, double uk) {
    const double d = std::fabs(xk - m);
    const bool in = d <= inner;
    const double w = in ? uk : 0.0;
    const double ds = xk - s;
    N[v] += w;
    S[v] += w * xk;
    T[v] += w * std::fabs(xk);
    Q[v] += w * (ds * ds);
    K[v] += in ? 1.0 : 0.0;
    O[v] += d <= outer ? 1.0 : 0.0;
    if (kCompact) {
      x[j] = xk;
      u[j] = uk;
      j += in ? 1 : 0;
    }
  };
  std::size_t k = 0;
  for (; k + V <= n; k += V) {
    for (std::size_t v = 0; v < V; ++v) add(v, x[k + v], u[k + v]);
  }
  for (; k < n; ++k) add(0, x[k], u[k]);
  ClipStats r;
  for (std::size_t v = 0; v < V; ++v) r = r + ClipStats{N[v], S[v], T[v], Q[v], K[v], O[v]};
  r.unsure -= r.kept;
  kept = kCompact ? j : n;
  return r;
}

// A round's mean and limit from the statistics of its kept entries, with the
// margin beyond which its decisions are those of the ordered arithmetic.
struct ClipRound {
  double m = 0.0, limit = 0.0, margin = 0.0;
  bool finite = false;
};

// From the sums `st` taken about the shift s over a row whose entries number
// at most n.
//
// Error bounds (e: a double's rounding error, g = (n + 4)·e·1.1: a sum of at
// most n terms in any order lies within g·Σ|terms| of the exact sum):
//  - the ordered mean m_o = Σ w·I / Σ u and ours m = Σ u·x / Σ u: u·x is w·I
//    within 3 roundings, the two orders of the sums differ by 2g of their
//    absolute sums, and |m| ≤ T / N, so |m − m_o| ≤ dm = (8e + 5g)·T / N;
//    ours lies within dmu = (3e + 3g)·T / N of the exact Σ u·x / Σ u (μ);
//  - the ordered spread Σ u·(x − m_o)² and ours Q − N·(m − s)²: exactly,
//    Σ u·(x − m_o)² = Q* − N·(μ − s)² + N·(μ − m_o)² with Q* = Σ u·(x − s)²,
//    each sum's terms rounded by at most 5e and summed within g;
//  - the variance divided by N, the limit σ·sqrt(variance) within
//    σ·min(sqrt(dv), dv / sqrt(v)) of the ordered one;
//  - an entry's distance |x − m_o| lies within dm + e·|x − m| of ours.
// The margin takes four times the sum of these.
ClipRound clip_round(const ClipStats& st, std::size_t n, double sigma, double s) {
  const double e = kRound;
  const double g = (static_cast<double>(n) + 4.0) * e * 1.1;
  const double N = st.N;
  const double TN = st.T / N;
  ClipRound r;
  const double dm = (8.0 * e + 5.0 * g) * TN, dmu = (3.0 * e + 3.0 * g) * TN;
  r.m = st.S / N;
  const double ms = std::fabs(r.m - s);
  const double shift = N * (ms * ms);
  const double M2 = st.Q - shift;
  const double dmo = dm + dmu;
  const double dD = (5.0 * e + g) * 1.01 * st.Q + 3.0 * e * (st.Q + shift) + g * 1.01 * shift +
                    1.01 * N * (2.0 * ms * dmu + dmu * dmu + dmo * dmo);
  const double dM2 = dD + (5.0 * e + g) * (std::fabs(M2) + dD);
  const double v = std::fmax(M2 / N, 0.0);
  const double dv = 1.01 * (dM2 + 2.02 * g * std::fabs(M2)) / N + 2.0 * e * v;
  const double root = std::sqrt(v);
  r.limit = sigma * root;
  const double droot = root > 0.0 ? std::fmin(std::sqrt(dv), dv / root) : std::sqrt(dv);
  const double dl = 1.01 * sigma * droot + 3.0 * e * r.limit;
  r.margin = 4.0 * (dl + dm + 4.0 * e * (r.limit + std::fabs(r.m))) + std::numeric_limits<double>::min();
  r.finite = std::isfinite(r.m) && std::isfinite(r.limit) && std::isfinite(r.margin) && std::isfinite(st.T) &&
             std::isfinite(st.Q) && N > 0.0;
  return r;
}

// The interval of corrected values a row keeps, or none where a decision was
// unsure (or a sum not finite): that row runs the ordered rounds. Where only
// the core reached a round's limit, that round's mean and limit (`m`,
// `limit`), for a narrower core.
struct KeptInterval {
  double lo = -kInfinity, hi = kInfinity;
  double kept = 0.0;
  bool decided = true;
  double m = 0.0, limit = -1.0;
};

// A row's usable entries as the rounds read them: the sums of its core
// (about the shift s, T bounded by the core's extent) and its extent
// [cmin, cmax], and its fringe's (x, u).
struct ClipRow {
  std::size_t n = 0;  // usable entries
  ClipStats core;
  double cmin = kInfinity, cmax = -kInfinity, s = 0.0;
  double* fx = nullptr;
  double* fu = nullptr;
  std::size_t nf = 0;
};

// A worker's room for a row's fringe and sample.
struct ClipBuffer {
  std::vector<double> fx, fu, sample;

  void reserve(std::size_t n) {
    if (fx.size() < n) {
      fx.resize(n);
      fu.resize(n);
    }
  }
};

// A row's core: its entries within this share of the limit that its rounds
// reach on a sample of kSample of its corrected values (at a fixed stride,
// unweighted, as many rounds). Wide enough that nearly every row's core
// stays within the limits of its own rounds, narrow enough that the fringe
// stays a small share of the row.
constexpr double kCoreOfSampleLimit = 0.65;
constexpr std::size_t kSample = 64;

// A further reading's core: this share of the limit that the last core
// reached (the limits of later rounds shrink little, but tight thresholds
// shrink them round after round).
constexpr double kCoreShare = 0.8;
constexpr std::size_t kReadings = 2;

// A sample that keeps less than this share through its rounds belongs to a
// tight clip (a threshold of a standard deviation or so): the limits then
// shrink round after round into any core, so the row goes straight to the
// ordered rounds instead of being read into cores that fail.
constexpr double kTightKeptShare = 0.8;

struct SampleCore {
  double centre = 0.0;
  double half = -1.0;  // no core
  bool tight = false;  // the sample's rounds discarded much: clip in order
};

// The row's centre and core half-width from its sample, clipped as the rows
// are: any estimate gives the same results, only the share of rows read
// twice or run in order depends on it.
SampleCore core_of(const std::uint32_t* local, std::size_t n, const GroupValues& in, const Reduction& how,
                   std::vector<double>& sample) {
  sample.clear();
  const std::size_t step = std::max<std::size_t>(1, n / kSample);
  for (std::size_t k = 0; k < n; k += step) {
    const double x = in.x[local[k]];
    if (x == x) sample.push_back(x);
  }
  if (sample.empty()) return {};
  double lo = -kInfinity, hi = kInfinity, m = 0.0, limit = 0.0;
  for (std::size_t round = 0; round < how.clip_iterations; ++round) {
    double count = 0.0, sum = 0.0, spread = 0.0;
    for (const double x : sample) {
      const bool in_range = x >= lo && x <= hi;
      count += in_range ? 1.0 : 0.0;
      sum += in_range ? x : 0.0;
    }
    m = sum / count;
    for (const double x : sample) spread += (x >= lo && x <= hi) ? (x - m) * (x - m) : 0.0;
    limit = how.clip_sigma * std::sqrt(spread / count);
    // Nothing to discard (or sums beyond the doubles): the sample is done.
    if (!(std::isfinite(m) && std::isfinite(limit)) || (m - limit <= lo && m + limit >= hi)) break;
    lo = std::fmax(lo, m - limit);
    hi = std::fmin(hi, m + limit);
  }
  std::size_t kept = 0;
  for (const double x : sample) kept += (x >= lo && x <= hi) ? 1 : 0;
  const bool tight = static_cast<double>(kept) < kTightKeptShare * static_cast<double>(sample.size());
  return {m, kCoreOfSampleLimit * limit, tight};
}

// Reads a row of the group just read: its core (the entries with
// |x − centre| ≤ half) and its fringe. The core's extent is taken as
// [centre − half, centre + half] widened by more than the rounding of
// x − centre, which holds every core entry.
// Runs in the hot loop: measure before changing.
template <bool kW>
ClipRow read_clip_row(const ReductionRows& rows, std::size_t group, std::size_t row, const GroupValues& in,
                      double centre, double half, ClipBuffer& buffer) {
  const std::size_t begin = rows.row_ptr[row], n = rows.row_ptr[row + 1] - begin;
  const std::uint32_t* local = rows.local.data() + begin;
  const double* weight = kW ? rows.weight.data() + begin : nullptr;
  const double* correction = rows.group_correction.data() + rows.group_pixel_ptr[group];
  double* fx = buffer.fx.data();
  double* fu = buffer.fu.data();
  constexpr std::size_t V = 2;  // independent sums
  double N[V] = {}, S[V] = {}, Q[V] = {};
  std::size_t j = 0, unusable = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t l = local[k];
    const double x = in.x[l];
    if (x != x) {
      ++unusable;
      continue;
    }
    const double u = kW ? weight[k] * correction[l] : correction[l];
    const double ds = x - centre;
    const bool core = std::fabs(ds) <= half;
    const double w = core ? u : 0.0;
    const std::size_t v = k % V;
    N[v] += w;
    S[v] += w * x;
    Q[v] += w * (ds * ds);
    // Every entry is written; only the fringe's advance.
    fx[j] = x;
    fu[j] = u;
    j += core ? 0 : 1;
  }
  ClipRow r;
  r.n = n - unusable;
  r.nf = j;
  r.core = ClipStats{N[0] + N[1], S[0] + S[1], 0.0, Q[0] + Q[1], static_cast<double>(r.n - j), 0.0};
  const double slack = 4.0 * kRound * (std::fabs(centre) + half);
  r.cmin = (centre - half) - slack;
  r.cmax = (centre + half) + slack;
  r.core.T = 1.01 * r.core.N * std::fmax(std::fabs(r.cmin), std::fabs(r.cmax));
  r.s = centre;
  r.fx = fx;
  r.fu = fu;
  return r;
}

KeptInterval undecided(double kept) { return KeptInterval{-kInfinity, kInfinity, kept, false}; }

// The rounds over a row.
KeptInterval clip_interval(const ClipRow& row, const Reduction& how) {
  KeptInterval out;
  out.kept = static_cast<double>(row.n);
  if (how.clip_iterations == 0 || row.n == 0) return out;
  const bool has_core = row.core.kept > 0.0;
  if (has_core && !(std::isfinite(row.cmin) && std::isfinite(row.cmax))) return undecided(out.kept);
  std::size_t nf = row.nf;
  ClipStats st = row.core + clip_stats<false>(row.fx, row.fu, nf, 0.0, kInfinity, kInfinity, row.s, nf);
  for (std::size_t round = 0; round < how.clip_iterations; ++round) {
    const ClipRound r = clip_round(st, row.n, how.clip_sigma, row.s);
    if (!r.finite) return undecided(out.kept);
    const double inner = r.limit - r.margin, outer = r.limit + r.margin;
    // The core stays kept, as surely as any entry: rounding x − m is monotonic
    // in x, so its extremes decide for it. Else the whole row would have to be
    // read again, which the ordered rounds do.
    if (has_core && !(std::fabs(row.cmin - r.m) <= inner && std::fabs(row.cmax - r.m) <= inner)) {
      KeptInterval again = undecided(out.kept);
      again.m = r.m;
      again.limit = inner;
      return again;
    }
    // The fringe's survivors move up: a round that ends the rounds leaves
    // them unread.
    std::size_t kept_f = 0;
    const ClipStats f = clip_stats<true>(row.fx, row.fu, nf, r.m, inner, outer, row.s, kept_f);
    if (f.unsure > 0.0) return undecided(out.kept);
    const ClipStats next = row.core + f;
    // Nothing discarded, or everything: done, keeping what was kept.
    if (next.kept == out.kept || next.kept == 0.0) break;
    out.lo = std::fmax(out.lo, r.m - r.limit);
    out.hi = std::fmin(out.hi, r.m + r.limit);
    out.kept = next.kept;
    st = next;
    nf = kept_f;
  }
  return out;
}

// The final sums of each row over its usable entries within its interval, in
// row order: Σ w·I, Σ u, Σ w and, with errors, Σ w²·var.
template <std::size_t L, bool kW>
void kept_in_interval(const ReductionRows& rows, std::size_t group, const std::size_t* row, const GroupValues& in,
                      const KeptInterval* const* keep, bool errors, RowResult* const* out) {
  const double* correction = rows.group_correction.data() + rows.group_pixel_ptr[group];
  const std::uint32_t* local[L];
  const double* weight[L];
  std::size_t n[L];
  double lo[L], hi[L], S[L] = {}, N[L] = {}, W[L] = {}, V[L] = {};
  for (std::size_t i = 0; i < L; ++i) {
    const std::size_t begin = rows.row_ptr[row[i]];
    n[i] = rows.row_ptr[row[i] + 1] - begin;
    local[i] = rows.local.data() + begin;
    weight[i] = kW ? rows.weight.data() + begin : nullptr;
    lo[i] = keep[i]->lo;
    hi[i] = keep[i]->hi;
  }
  auto sum = [&]<bool kErrors>() {
    interleave<L>(n, [&](std::size_t i, std::size_t k) {
      const std::uint32_t l = local[i][k];
      const double x = in.x[l];
      if (!(x >= lo[i] && x <= hi[i])) return;  // NaN: not usable
      const double I = in.I[l], c = correction[l];
      const double wk = kW ? weight[i][k] : 1.0;
      S[i] += kW ? wk * I : I;
      N[i] += kW ? wk * c : c;
      if (kW) W[i] += wk;
      if (kErrors) V[i] += kW ? (wk * wk) * in.var[l] : in.var[l];
    });
  };
  if (errors) sum.template operator()<true>();
  else sum.template operator()<false>();
  for (std::size_t i = 0; i < L; ++i) {
    RowResult& r = *out[i];
    r = RowResult{};
    if (keep[i]->kept == 0.0) continue;
    r.intensity = S[i] / N[i];
    if (errors) r.error = mean_error(V[i], N[i]);
    r.count = kW ? W[i] : keep[i]->kept;
    r.kept = keep[i]->kept;
  }
}

// Clips up to kLanes consecutive rows from `first` (`count` of them) of the
// group just read into `out`.
void sigma_clip_rows(const ReductionRows& rows, std::size_t group, std::size_t first, std::size_t count,
                     const GroupValues& in, const Reduction& how, bool errors, ClipBuffer& buffer, RowBuffer& exact,
                     RowResult* out) {
  const bool weighted = !rows.weight.empty();
  std::size_t row[kLanes];
  KeptInterval keep[kLanes];
  const KeptInterval* decided[kLanes];
  RowResult* decided_out[kLanes];
  std::size_t decided_row[kLanes], n_decided = 0;
  for (std::size_t i = 0; i < count; ++i) {
    row[i] = first + i;
    const std::size_t n = rows.row_ptr[row[i] + 1] - rows.row_ptr[row[i]];
    buffer.reserve(n);
    auto [centre, half, tight] = core_of(rows.local.data() + rows.row_ptr[row[i]], n, in, how, buffer.sample);
    keep[i] = KeptInterval{};
    keep[i].decided = false;  // the ordered rounds, unless a reading decides the row
    for (std::size_t reading = 0; reading < (tight ? 0 : kReadings); ++reading) {
      const ClipRow read = weighted ? read_clip_row<true>(rows, group, row[i], in, centre, half, buffer)
                                    : read_clip_row<false>(rows, group, row[i], in, centre, half, buffer);
      keep[i] = clip_interval(read, how);
      // A core too wide for a later round: once more with a core well within
      // that round's limit.
      if (keep[i].decided || keep[i].limit <= 0.0) break;
      centre = keep[i].m;
      half = kCoreShare * keep[i].limit;
    }
    if (keep[i].decided) {
      decided[n_decided] = &keep[i];
      decided_out[n_decided] = &out[i];
      decided_row[n_decided++] = row[i];
      continue;
    }
    RowSpan span = exact.span(rows.row_ptr[row[i] + 1] - rows.row_ptr[row[i]], weighted, errors);
    if (weighted) gather<true>(rows, group, row[i], in, span);
    else gather<false>(rows, group, row[i], in, span);
    sigma_clip(&span, 1, how, errors, &out[i]);
  }
  if (n_decided == 0) return;
  with_lanes(n_decided, [&]<std::size_t L>() {
    if (weighted) kept_in_interval<L, true>(rows, group, decided_row, in, decided, errors, decided_out);
    else kept_in_interval<L, false>(rows, group, decided_row, in, decided, errors, decided_out);
  });
}

// sqrt(π/2): the standard error of the median of normal samples over that of their mean.
const double kMedianErrorFactor = std::sqrt(std::numbers::pi / 2.0);

// A corrected value as an unsigned key in the order of the values (sorting
// the keys sorts the values). −0 equals 0 as a value, so it takes 0's key;
// every other finite value has a key of its own.
std::uint64_t order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x + 0.0);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

struct Ranked {
  std::uint64_t key;  // order_key of the value
  std::uint32_t at;   // place in the row: equal values keep their row order
};

// Ranking buffers of a worker, kept from row to row.
struct Ranking {
  std::vector<Ranked> a, b;
  std::vector<std::uint32_t> start = std::vector<std::uint32_t>(std::size_t{8} << 11);  // each digit's buckets
};

// Rows of at least this many values sort by 11-bit digits, shorter ones by bytes.
constexpr std::size_t kWideDigitRow = 4096;

// Sorts a row's values, equal ones in row order: a stable radix sort of the
// keys, a digit per pass from the lowest, skipping the digits every key shares
// (the sign and most of the exponent of a row's values, as a rule). A row of
// thousands of values sorts in a few streaming passes instead of the
// comparisons of a general sort. Returns the sorted entries (in a or b).
const Ranked* sort_values(const Entry* e, std::size_t n, Ranking& rk) {
  if (rk.a.size() < n) {
    rk.a.resize(n);
    rk.b.resize(n);
  }
  Ranked* from = rk.a.data();
  Ranked* to = rk.b.data();
  std::uint64_t all = ~std::uint64_t{0}, any = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t key = order_key(e[k].x);
    from[k] = Ranked{key, static_cast<std::uint32_t>(k)};
    all &= key;
    any |= key;
  }
  const std::uint64_t varies = all ^ any;
  // Wider digits take fewer passes but count into more buckets, which only
  // long rows fill.
  const unsigned bits = n >= kWideDigitRow ? 11 : 8;
  const std::size_t buckets = std::size_t{1} << bits;
  const std::uint64_t digit = buckets - 1;
  unsigned shift[8];
  std::size_t n_digits = 0;
  for (unsigned at = 0; at < 64; at += bits) {
    if (((varies >> at) & digit) != 0) shift[n_digits++] = at;
  }
  // Every digit's buckets counted in one pass: a digit's counts do not
  // depend on the order the passes leave the keys in.
  std::uint32_t* start = rk.start.data();
  std::fill(start, start + n_digits * buckets, 0u);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t key = from[k].key;
    for (std::size_t d = 0; d < n_digits; ++d) ++start[d * buckets + ((key >> shift[d]) & digit)];
  }
  for (std::size_t d = 0; d < n_digits; ++d) {
    std::uint32_t* first = start + d * buckets;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      const std::uint32_t here = first[b];
      first[b] = sum;
      sum += here;
    }
    for (std::size_t k = 0; k < n; ++k) to[first[(from[k].key >> shift[d]) & digit]++] = from[k];
    std::swap(from, to);
  }
  return from;
}

RowResult median(const RowSpan& s, bool errors, Ranking& ranking) {
  const Entry* e = s.e;
  const std::size_t n = s.n;
  RowResult r;
  if (n == 0) return r;
  if (errors) r.error = kMedianErrorFactor * mean_error(s.all.V, s.all.N);
  r.count = s.all.W;
  r.kept = static_cast<double>(n);
  const Ranked* ranked = sort_values(e, n, ranking);
  double U = 0.0;
  for (std::size_t k = 0; k < n; ++k) U += e[ranked[k].at].u;
  const double half = 0.5 * U;
  double C = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    C += e[ranked[k].at].u;
    if (C < half) continue;
    const double x = e[ranked[k].at].x;
    r.intensity = (C == half && k + 1 < n) ? 0.5 * (x + e[ranked[k + 1].at].x) : x;
    return r;
  }
  r.intensity = e[ranked[n - 1].at].x;  // only if rounding left C below half
  return r;
}

// Rows per block of work: enough to spread the rows over the pool, few
// enough that a ring of wide rows does not end on one worker.
constexpr std::size_t kRowsPerBlock = 8;

// Entries per group of rows: the group's pixels' values (and variances) stay
// in a core's cache while its rows pick them.
constexpr std::size_t kGroupEntries = std::size_t{1} << 15;

}  // namespace

void check_reduction(const Reduction& how) {
  if (!(how.clip_sigma > 0.0 && std::isfinite(how.clip_sigma))) {
    throw InvalidValue("clip_sigma must be a positive finite number, not " + std::to_string(how.clip_sigma));
  }
}

ReductionRows reduction_rows(const PixelOrderTable& table, const PixelData& px) {
  const Csr all = rows_of(table);
  const bool weighted = all.has_weights();
  const std::size_t n_rows = all.n_rows();
  ReductionRows out;
  out.row_ptr.assign(n_rows + 1, 0);
  // An entry no value can make usable (masked, or a weight or correction
  // that is not positive and finite) is left out; what is left of each row
  // keeps its order.
  auto usable = [&](std::size_t i) {
    const PixelIndex p = all.col_idx[i];
    double x = 0.0;
    return !(px.mask && px.mask[p] != 0) &&
           detail::spread_value(weighted ? all.weights[i] : 1.0, px.correction[p], 0.0, x);
  };
  core::parallel_for_blocks(n_rows, kRowsPerBlock, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::uint64_t n = 0;
      for (std::size_t i = all.row_ptr[r]; i < all.row_ptr[r + 1]; ++i) n += usable(i) ? 1 : 0;
      out.row_ptr[r + 1] = n;
    }
  });
  std::partial_sum(out.row_ptr.begin(), out.row_ptr.end(), out.row_ptr.begin());
  const std::size_t n = out.row_ptr.back();
  std::vector<PixelIndex> pixel(n);
  out.local.resize(n);
  if (weighted) out.weight.resize(n);
  core::parallel_for_blocks(n_rows, kRowsPerBlock, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::size_t at = out.row_ptr[r];
      for (std::size_t i = all.row_ptr[r]; i < all.row_ptr[r + 1]; ++i) {
        if (!usable(i)) continue;
        pixel[at] = all.col_idx[i];
        if (weighted) out.weight[at] = all.weights[i];
        ++at;
      }
    }
  });
  // Groups of consecutive rows of about kGroupEntries entries (a row of more
  // is a group of its own).
  out.group_row.push_back(0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (out.row_ptr[r + 1] - out.row_ptr[out.group_row.back()] >= kGroupEntries || r + 1 == n_rows) {
      out.group_row.push_back(r + 1);
    }
  }
  if (n_rows == 0) out.group_row.push_back(0);
  const std::size_t n_groups = out.group_row.size() - 1;
  // Each group's pixels, sorted and each once, and every entry's place among them.
  std::vector<std::vector<PixelIndex>> distinct(n_groups);
  core::parallel_for_blocks(n_groups, 1, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t begin = out.row_ptr[out.group_row[g]], end = out.row_ptr[out.group_row[g + 1]];
      std::vector<PixelIndex>& d = distinct[g];
      d.assign(pixel.begin() + static_cast<std::ptrdiff_t>(begin), pixel.begin() + static_cast<std::ptrdiff_t>(end));
      std::sort(d.begin(), d.end());
      d.erase(std::unique(d.begin(), d.end()), d.end());
      for (std::size_t i = begin; i < end; ++i) {
        out.local[i] = static_cast<std::uint32_t>(std::lower_bound(d.begin(), d.end(), pixel[i]) - d.begin());
      }
    }
  });
  out.group_pixel_ptr.assign(n_groups + 1, 0);
  for (std::size_t g = 0; g < n_groups; ++g) out.group_pixel_ptr[g + 1] = out.group_pixel_ptr[g] + distinct[g].size();
  out.group_pixel.resize(out.group_pixel_ptr.back());
  out.group_correction.resize(out.group_pixel_ptr.back());
  core::parallel_for_blocks(n_groups, 1, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t at = out.group_pixel_ptr[g];
      for (std::size_t i = 0; i < distinct[g].size(); ++i) {
        out.group_pixel[at + i] = distinct[g][i];
        out.group_correction[at + i] = px.correction[distinct[g][i]];
      }
    }
  });
  return out;
}

std::size_t ReductionRows::bytes() const {
  return (row_ptr.size() + group_pixel_ptr.size() + group_row.size()) * sizeof(std::uint64_t) +
         local.size() * sizeof(std::uint32_t) + group_pixel.size() * sizeof(PixelIndex) +
         (weight.size() + group_correction.size()) * sizeof(double);
}

void apply_robust(const ReductionRows& rows, const PixelData& px, const Reduction& how, RobustOutput out) {
  check_reduction(how);
  const bool errors = out.errors != nullptr;
  const bool weighted = !rows.weight.empty();
  // Groups are independent, and so are the rows of a group: any cut of them
  // gives the same bits.
  core::parallel_for_blocks(rows.group_row.size() - 1, 1, [&](std::size_t g0, std::size_t g1) {
    thread_local GroupValues values;
    thread_local RowBuffer buffer;
    thread_local ClipBuffer clip;
    thread_local Ranking ranking;
    for (std::size_t g = g0; g < g1; ++g) {
      with_value_type(px.values.type, [&]<class T>() { read_group<T>(rows, g, px, errors, values); });
      const std::size_t r1 = rows.group_row[g + 1];
      for (std::size_t first = rows.group_row[g]; first < r1; first += kLanes) {
        const std::size_t count = std::min(kLanes, r1 - first);
        RowResult result[kLanes];
        if (how.kind == ReduceKind::SigmaClip) {
          sigma_clip_rows(rows, g, first, count, values, how, errors, clip, buffer, result);
        } else {
          for (std::size_t i = 0; i < count; ++i) {
            const std::size_t row = first + i;
            RowSpan span = buffer.span(rows.row_ptr[row + 1] - rows.row_ptr[row], weighted, errors);
            if (weighted) gather<true>(rows, g, row, values, span);
            else gather<false>(rows, g, row, values, span);
            result[i] = median(span, errors, ranking);
          }
        }
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t row = first + i;
          out.intensity[row] = result[i].intensity;
          if (errors) out.errors[row] = result[i].error;
          out.count[row] = result[i].count;
          out.kept[row] = result[i].kept;
        }
      }
    }
  });
}

void apply_robust(const PixelOrderTable& t, const PixelData& px, const Reduction& how, RobustOutput out) {
  apply_robust(reduction_rows(t, px), px, how, out);
}

Csr rows_of(const PixelOrderTable& t) {
  Csr out;
  out.row_ptr.assign(t.n_rows + 1, 0);
  // Per part, its entries per row, then where its next entry of each row goes.
  std::vector<std::vector<std::size_t>> at(t.parts.size());
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) {
      const PixelOrderPart& part = t.parts[q];
      std::vector<std::size_t>& count = at[q];
      count.assign(part.row_end - part.row_begin, 0);
      for_each_entry(t, part, [&](std::size_t, PixelIndex, std::uint32_t r) { ++count[r]; });
      // Parts hold consecutive rows in order; rows no part holds stay empty.
      for (std::size_t i = 0; i < count.size(); ++i) out.row_ptr[part.row_begin + i + 1] = count[i];
    }
  });
  std::partial_sum(out.row_ptr.begin(), out.row_ptr.end(), out.row_ptr.begin());
  out.col_idx.resize(t.n_entries());
  if (t.weighted) out.weights.resize(t.n_entries());
  // A table in pixel order keeps each row's entries in their order, so
  // placing each entry after the previous one of its row gives the rows back
  // exactly.
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) {
      const PixelOrderPart& part = t.parts[q];
      std::vector<std::size_t>& next = at[q];
      for (std::size_t i = 0; i < next.size(); ++i) next[i] = out.row_ptr[part.row_begin + i];
      for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
        const std::size_t i = next[r]++;
        out.col_idx[i] = p;
        if (t.weighted) out.weights[i] = part.weight[k];
      });
    }
  });
  return out;
}

}  // namespace velquist::lut
