#include "lut/robust.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "lut/pixel_order_walk.hpp"

namespace velquist::lut {

namespace {

// The entries of one part regrouped by row: row i of the part holds
// pixel[offset[i] … offset[i+1]) (and their weights), in the row's order.
// A table in pixel order keeps each row's entries in their order, so reading
// the part once and placing each entry after the previous one of its row
// restores the rows exactly.
struct PartRows {
  std::vector<std::size_t> offset;
  std::vector<PixelIndex> pixel;
  std::vector<double> weight;  // empty when the table has no weights
};

void gather(const PixelOrderTable& t, const PixelOrderPart& part, const std::uint8_t* mask, PartRows& out) {
  const std::size_t m = part.row_end - part.row_begin;
  out.offset.assign(m + 1, 0);
  for_each_entry(t, part, [&](std::size_t, PixelIndex p, std::uint32_t r) {
    if (!mask || mask[p] == 0) ++out.offset[r + 1];
  });
  std::partial_sum(out.offset.begin(), out.offset.end(), out.offset.begin());
  out.pixel.resize(out.offset[m]);
  out.weight.resize(t.weighted ? out.offset[m] : 0);
  std::vector<std::size_t> at(out.offset.begin(), out.offset.end() - 1);
  for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
    if (mask && mask[p] != 0) return;
    const std::size_t i = at[r]++;
    out.pixel[i] = p;
    if (t.weighted) out.weight[i] = part.weight[k];
  });
}

// The usable entries of one row, in row order, with what the reductions read.
// Reused from row to row by one worker.
struct RowValues {
  std::vector<double> x;   // corrected value I / c
  std::vector<double> wI;  // w·I (I without weights), the mean kernel's term
  std::vector<double> u;   // w·c (c without weights), the mean kernel's term
  std::vector<double> w;   // weight (1 without weights)
  std::vector<double> v;   // w²·var (var without weights), with errors only

  void clear() {
    x.clear();
    wI.clear();
    u.clear();
    w.clear();
    v.clear();
  }
  std::size_t size() const { return x.size(); }
};

// The terms are written as the mean kernel writes them (1·x is not formed
// where the table has no weights), so that the sums match it to the bit.
template <bool kW>
void collect(const PartRows& rows, std::size_t i, const PixelData& px, bool errors, RowValues& out) {
  out.clear();
  for (std::size_t k = rows.offset[i]; k < rows.offset[i + 1]; ++k) {
    const PixelIndex p = rows.pixel[k];
    const double wk = kW ? rows.weight[k] : 1.0;
    const double I = px.values[p];
    const double c = px.correction[p];
    double x = 0.0;
    if (!detail::spread_value(wk, c, I, x)) continue;
    out.x.push_back(x);
    out.wI.push_back(kW ? wk * I : I);
    out.u.push_back(kW ? wk * c : c);
    out.w.push_back(wk);
    if (errors) {
      const double var = detail::poisson_variance(I);
      out.v.push_back(kW ? (wk * wk) * var : var);
    }
  }
}

struct RowResult {
  double intensity = 0.0;
  double error = 0.0;
  double count = 0.0;
  double kept = 0.0;
};

double sum_of(const std::vector<double>& a, std::size_t n) {
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += a[k];
  return s;
}

// sqrt(Σ v) / N, as the mean kernel's sqrt(max(V / N², 0)).
double mean_error(const RowValues& e, std::size_t n, double N) {
  const double V = sum_of(e.v, n);
  return std::sqrt(std::fmax(V / (N * N), 0.0));
}

RowResult sigma_clip(RowValues& e, const Reduction& how, bool errors) {
  std::size_t n = e.size();
  RowResult r;
  if (n == 0) return r;
  double S = 0.0, N = 0.0;
  for (std::size_t round = 0;; ++round) {
    S = sum_of(e.wI, n);
    N = sum_of(e.u, n);
    if (round == how.clip_iterations) break;
    const double m = S / N;
    double M2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double d = e.x[k] - m;
      M2 += e.u[k] * (d * d);
    }
    const double limit = how.clip_sigma * std::sqrt(std::fmax(M2 / N, 0.0));
    std::size_t out = 0;
    for (std::size_t k = 0; k < n; ++k) out += std::fabs(e.x[k] - m) > limit ? 1 : 0;
    if (out == 0 || out == n) break;
    // Keep the survivors in row order, so that the next sums run in it.
    std::size_t j = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::fabs(e.x[k] - m) > limit) continue;
      e.x[j] = e.x[k];
      e.wI[j] = e.wI[k];
      e.u[j] = e.u[k];
      e.w[j] = e.w[k];
      if (errors) e.v[j] = e.v[k];
      ++j;
    }
    n = j;
  }
  r.intensity = S / N;
  if (errors) r.error = mean_error(e, n, N);
  r.count = sum_of(e.w, n);
  r.kept = static_cast<double>(n);
  return r;
}

// sqrt(π/2): the standard error of the median of normal samples over that of their mean.
const double kMedianErrorFactor = std::sqrt(std::numbers::pi / 2.0);

RowResult median(RowValues& e, bool errors, std::vector<std::size_t>& order) {
  const std::size_t n = e.size();
  RowResult r;
  if (n == 0) return r;
  if (errors) r.error = kMedianErrorFactor * mean_error(e, n, sum_of(e.u, n));
  r.count = sum_of(e.w, n);
  r.kept = static_cast<double>(n);
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return e.x[a] < e.x[b]; });
  double U = 0.0;
  for (std::size_t k = 0; k < n; ++k) U += e.u[order[k]];
  const double half = 0.5 * U;
  double C = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    C += e.u[order[k]];
    if (C < half) continue;
    const double xk = e.x[order[k]];
    r.intensity = (C == half && k + 1 < n) ? 0.5 * (xk + e.x[order[k + 1]]) : xk;
    return r;
  }
  r.intensity = e.x[order[n - 1]];  // only if rounding left C below half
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
    PartRows rows;
    RowValues e;
    std::vector<std::size_t> order;
    for (std::size_t q = q0; q < q1; ++q) {
      const PixelOrderPart& part = t.parts[q];
      gather(t, part, px.mask, rows);
      for (std::size_t i = 0; i + part.row_begin < part.row_end; ++i) {
        if (t.weighted) collect<true>(rows, i, px, errors, e);
        else collect<false>(rows, i, px, errors, e);
        const RowResult r = how.kind == ReduceKind::Median ? median(e, errors, order) : sigma_clip(e, how, errors);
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
    for (std::size_t q = q0; q < q1; ++q) gather(t, t.parts[q], nullptr, parts[q]);
  });
  // Parts hold consecutive rows in order; rows no part holds stay empty.
  for (std::size_t q = 0; q < t.parts.size(); ++q) {
    const PixelOrderPart& part = t.parts[q];
    for (std::size_t i = 0; i + part.row_begin < part.row_end; ++i) {
      out.row_ptr[part.row_begin + i + 1] = parts[q].offset[i + 1] - parts[q].offset[i];
    }
  }
  std::partial_sum(out.row_ptr.begin(), out.row_ptr.end(), out.row_ptr.begin());
  for (const PartRows& p : parts) {
    out.col_idx.insert(out.col_idx.end(), p.pixel.begin(), p.pixel.end());
    out.weights.insert(out.weights.end(), p.weight.begin(), p.weight.end());
  }
  return out;
}

}  // namespace velquist::lut
