#include "lut/robust.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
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

// Regrouping the rows moves every entry through memory once more than the
// mean kernel does, and that traffic is most of the reduction's cost: what
// only the final sums read lives beside the entries, and only where needed.
//   w: the weight, for weighted tables (elsewhere every weight is 1);
//   v: w²·var (var without weights), with errors.
struct RowSpan {
  Entry* e;
  double* w;  // null: every weight is 1
  double* v;  // null: no errors
  std::size_t n;
};

// The usable entries of one part regrouped by row: row i of the part holds
// entry[offset[i] … end[i]), in the row's order. The part is read once in
// pixel order, so the image and the correction array are read forwards, as
// the mean kernel reads them; each entry goes after the previous one of its
// row, and a table in pixel order keeps each row's entries in their order,
// so the rows come back exactly.
struct PartRows {
  std::vector<std::size_t> offset;
  std::vector<std::size_t> end;
  // Not value-initialised: every element read is written first.
  std::unique_ptr<Entry[]> entry;
  std::unique_ptr<double[]> w, v;
  std::size_t capacity = 0, w_capacity = 0, v_capacity = 0;

  template <class T>
  static void grow(std::unique_ptr<T[]>& a, std::size_t& capacity, std::size_t n) {
    if (n <= capacity) return;
    a.reset();
    a.reset(new T[n]);
    capacity = n;
  }
  void reserve(std::size_t n, bool weighted, bool errors) {
    grow(entry, capacity, n);
    if (weighted) grow(w, w_capacity, n);
    if (errors) grow(v, v_capacity, n);
  }
};

// Each worker keeps its buffer from frame to frame: a part of a large
// detector holds millions of entries, and fresh pages for them on every frame
// (zeroed by the system, then returned) would cost more than the reduction.
PartRows& worker_rows() {
  thread_local PartRows rows;
  return rows;
}

// Counts the part's unmasked entries per row into rows.offset (as offsets)
// and sets every row's end to its start.
void row_starts(const PixelOrderTable& t, const PixelOrderPart& part, const std::uint8_t* mask, PartRows& rows) {
  const std::size_t m = part.row_end - part.row_begin;
  rows.offset.assign(m + 1, 0);
  for_each_entry(t, part, [&](std::size_t, PixelIndex p, std::uint32_t r) {
    if (!mask || mask[p] == 0) ++rows.offset[r + 1];
  });
  std::partial_sum(rows.offset.begin(), rows.offset.end(), rows.offset.begin());
  rows.end.assign(rows.offset.begin(), rows.offset.end() - 1);
}

// The frame's values are read in their own type (T); a dark is subtracted as they are read,
// and the variance is the raw value's Poisson one (plus the dark's) or the given array's,
// as for the means.
template <bool kW, class T>
void gather(const PixelOrderTable& t, const PixelOrderPart& part, const PixelData& px, bool errors,
            PartRows& rows) {
  const T* values = px.values.as<T>();
  row_starts(t, part, px.mask, rows);
  rows.reserve(rows.offset.back(), kW, errors);
  const double* weight = part.weight.data();
  double* w_out = rows.w.get();
  double* v_out = rows.v.get();
  for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
    if (px.mask && px.mask[p] != 0) return;
    const double wk = kW ? weight[k] : 1.0;
    const double R = pixel_value(values, p);
    const double I = px.dark ? R - px.dark[p] : R;
    const double c = px.correction[p];
    double x = 0.0;
    if (!detail::spread_value(wk, c, I, x)) return;
    const std::size_t at = rows.end[r]++;
    rows.entry[at] = Entry{x, kW ? wk * I : I, kW ? wk * c : c};
    if (kW) w_out[at] = wk;
    if (errors) {
      double var = px.variance ? px.variance[p] : detail::poisson_variance(R);
      if (!px.variance && px.dark_variance) var += px.dark_variance[p];
      v_out[at] = kW ? (wk * wk) * var : var;
    }
  });
}

struct RowResult {
  double intensity = 0.0;
  double error = 0.0;
  double count = 0.0;
  double kept = 0.0;
};

// Σ w and Σ v of a row's entries, in row order (n ones sum to n exactly).
void tail_sums(const RowSpan& s, double& W, double& V) {
  W = s.w ? 0.0 : static_cast<double>(s.n);
  V = 0.0;
  if (s.w) {
    for (std::size_t k = 0; k < s.n; ++k) W += s.w[k];
  }
  if (s.v) {
    for (std::size_t k = 0; k < s.n; ++k) V += s.v[k];
  }
}

// sqrt(V) / N, as the mean kernel's sqrt(max(V / N², 0)).
double mean_error(double V, double N) { return std::sqrt(std::fmax(V / (N * N), 0.0)); }

// Rounds of two passes each: the spread about the mean, then the survivors
// moved up in row order while their sums for the next round are taken.
RowResult sigma_clip(RowSpan s, const Reduction& how, bool errors) {
  Entry* e = s.e;
  std::size_t n = s.n;
  RowResult r;
  if (n == 0) return r;
  double S = 0.0, N = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    S += e[k].wI;
    N += e[k].u;
  }
  for (std::size_t round = 0; round < how.clip_iterations; ++round) {
    const double m = S / N;
    double M2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double d = e[k].x - m;
      M2 += e[k].u * (d * d);
    }
    const double limit = how.clip_sigma * std::sqrt(std::fmax(M2 / N, 0.0));
    // Survivors only are written, each to a place at or before its own: a
    // round that discards every entry leaves them all in place.
    std::size_t j = 0;
    double S2 = 0.0, N2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::fabs(e[k].x - m) > limit) continue;
      S2 += e[k].wI;
      N2 += e[k].u;
      if (s.w) s.w[j] = s.w[k];
      if (s.v) s.v[j] = s.v[k];
      e[j++] = e[k];
    }
    if (j == n || j == 0) break;
    n = j;
    S = S2;
    N = N2;
  }
  double W = 0.0, V = 0.0;
  s.n = n;
  tail_sums(s, W, V);
  r.intensity = S / N;
  if (errors) r.error = mean_error(V, N);
  r.count = W;
  r.kept = static_cast<double>(n);
  return r;
}

// sqrt(π/2): the standard error of the median of normal samples over that of their mean.
const double kMedianErrorFactor = std::sqrt(std::numbers::pi / 2.0);

struct Ranked {
  double x;
  double u;
  std::size_t at;  // place in the row: equal values keep their row order
};

RowResult median(const RowSpan& s, bool errors, std::vector<Ranked>& ranked) {
  const Entry* e = s.e;
  const std::size_t n = s.n;
  RowResult r;
  if (n == 0) return r;
  double W = 0.0, V = 0.0, N = 0.0;
  tail_sums(s, W, V);
  if (errors) {
    for (std::size_t k = 0; k < n; ++k) N += e[k].u;
    r.error = kMedianErrorFactor * mean_error(V, N);
  }
  r.count = W;
  r.kept = static_cast<double>(n);
  ranked.resize(n);
  for (std::size_t k = 0; k < n; ++k) ranked[k] = Ranked{e[k].x, e[k].u, k};
  std::sort(ranked.begin(), ranked.end(),
            [](const Ranked& a, const Ranked& b) { return a.x < b.x || (a.x == b.x && a.at < b.at); });
  double U = 0.0;
  for (std::size_t k = 0; k < n; ++k) U += ranked[k].u;
  const double half = 0.5 * U;
  double C = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    C += ranked[k].u;
    if (C < half) continue;
    r.intensity = (C == half && k + 1 < n) ? 0.5 * (ranked[k].x + ranked[k + 1].x) : ranked[k].x;
    return r;
  }
  r.intensity = ranked[n - 1].x;  // only if rounding left C below half
  return r;
}

}  // namespace

void check_reduction(const Reduction& how) {
  if (!(how.clip_sigma > 0.0 && std::isfinite(how.clip_sigma))) {
    throw InvalidValue("clip_sigma must be a positive finite number, not " + std::to_string(how.clip_sigma));
  }
}

void apply_robust(const PixelOrderTable& t, const PixelData& px, const Reduction& how, RobustOutput out) {
  check_reduction(how);
  const bool errors = out.errors != nullptr;
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t q0, std::size_t q1) {
    PartRows& rows = worker_rows();
    thread_local std::vector<Ranked> ranked;
    for (std::size_t q = q0; q < q1; ++q) {
      const PixelOrderPart& part = t.parts[q];
      with_value_type(px.values.type, [&]<class T>() {
        if (t.weighted) gather<true, T>(t, part, px, errors, rows);
        else gather<false, T>(t, part, px, errors, rows);
      });
      for (std::size_t i = 0; i + part.row_begin < part.row_end; ++i) {
        const std::size_t at = rows.offset[i];
        const RowSpan span{rows.entry.get() + at, t.weighted ? rows.w.get() + at : nullptr,
                           errors ? rows.v.get() + at : nullptr, rows.end[i] - at};
        const RowResult r = how.kind == ReduceKind::Median ? median(span, errors, ranked)
                                                           : sigma_clip(span, how, errors);
        const std::size_t row = part.row_begin + i;
        out.intensity[row] = r.intensity;
        if (errors) out.errors[row] = r.error;
        out.count[row] = r.count;
        out.kept[row] = r.kept;
      }
    }
  });
}

Csr rows_of(const PixelOrderTable& t) {
  Csr out;
  out.row_ptr.assign(t.n_rows + 1, 0);
  std::vector<PartRows> parts(t.parts.size());
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) row_starts(t, t.parts[q], nullptr, parts[q]);
  });
  // Parts hold consecutive rows in order; rows no part holds stay empty.
  for (std::size_t q = 0; q < t.parts.size(); ++q) {
    const PixelOrderPart& part = t.parts[q];
    for (std::size_t i = 0; i + part.row_begin < part.row_end; ++i) {
      out.row_ptr[part.row_begin + i + 1] = parts[q].offset[i + 1] - parts[q].offset[i];
    }
  }
  std::partial_sum(out.row_ptr.begin(), out.row_ptr.end(), out.row_ptr.begin());
  out.col_idx.resize(t.n_entries());
  if (t.weighted) out.weights.resize(t.n_entries());
  for (std::size_t q = 0; q < t.parts.size(); ++q) {
    const PixelOrderPart& part = t.parts[q];
    std::vector<std::size_t>& at = parts[q].end;
    const std::size_t base = out.row_ptr[part.row_begin];
    for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
      const std::size_t i = base + at[r]++;
      out.col_idx[i] = p;
      if (t.weighted) out.weights[i] = part.weight[k];
    });
  }
  return out;
}

}  // namespace velquist::lut
