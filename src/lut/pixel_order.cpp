#include "lut/pixel_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/pool.hpp"

namespace velquist::lut {

namespace {

// Two parts per hardware thread. Each part walks the whole image height (a
// 1-D part is an annulus), so more parts mean more pages and shorter runs per
// image row for the same entries: fewer, larger parts stream best. But with
// exactly one part per thread a frame waits for its slowest part, and any
// other work on the machine (a batch worker decoding the next file, another
// process) stretches that part; a second part per thread lets the pool even
// the load out. Measured on 2 cores: about 3 % slower alone, about 1.25x the
// throughput of a batch that decodes while it integrates. The cut changes no
// result, only the speed.
std::size_t part_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : 2 * static_cast<std::size_t>(n);
}

using detail::poisson_variance;

bool rows_in_pixel_order(const Csr& t) {
  for (std::size_t r = 0; r < t.n_rows(); ++r) {
    for (std::size_t k = t.row_ptr[r] + 1; k < t.row_ptr[r + 1]; ++k) {
      if (t.col_idx[k] < t.col_idx[k - 1]) return false;
    }
  }
  return true;
}

// Runs body(part, local sums...) for every part in parallel.
template <class F>
void for_each_part(const PixelOrderTable& t, F&& f) {
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t q = b; q < e; ++q) f(t.parts[q]);
  });
}

template <class Body>
void dispatch(const PixelOrderTable& t, const PixelData& px, Body&& body) {
  const bool masked = px.mask != nullptr;
  if (t.weighted && masked) body.template operator()<true, true>();
  else if (t.weighted) body.template operator()<true, false>();
  else if (masked) body.template operator()<false, true>();
  else body.template operator()<false, false>();
}

// Sums of one part into its rows' slots, entries in pixel order. Without
// weights every entry weighs 1 and the multiplications are skipped (1·x = x);
// masked entries add +0.0 (see unless_masked).
// Runs in the hot loop: measure before changing.
template <bool kW, bool kM, bool kSignal, bool kVariance, bool kNorms>
void part_sums(const PixelOrderPart& part, const PixelData& px, double* S, double* V, double* N,
               double* K) {
  const std::size_t m = part.pixel.size();
  const PixelIndex* pixel = part.pixel.data();
  const std::uint32_t* row = part.row.data();
  const double* w = part.weight.data();
  const double* I = px.values;
  const double* c = px.correction;
  for (std::size_t k = 0; k < m; ++k) {
    const PixelIndex p = pixel[k];
    const std::uint8_t mk = kM ? px.mask[p] : 0;
    auto add = [mk](double& sum, double term) { sum += kM ? detail::unless_masked(term, mk) : term; };
    const std::uint32_t r = row[k];
    const double wk = kW ? w[k] : 1.0;
    if (kSignal) add(S[r], kW ? wk * I[p] : I[p]);
    if (kVariance) add(V[r], kW ? (wk * wk) * poisson_variance(I[p]) : poisson_variance(I[p]));
    if (kNorms) {
      add(N[r], kW ? wk * c[p] : c[p]);
      add(K[r], wk);
    }
  }
}

std::size_t rows_of(const PixelOrderPart& part) { return part.row_end - part.row_begin; }

}  // namespace

std::optional<PixelOrderTable> pixel_order_table(const Csr& t, std::size_t n_parts) {
  if (!rows_in_pixel_order(t)) return std::nullopt;
  const std::size_t n = t.n_rows();
  PixelOrderTable out;
  out.n_rows = n;
  out.weighted = t.has_weights();

  // Whole rows per part, about the same number of entries each.
  const std::size_t parts = n_parts ? n_parts : part_count();
  const std::size_t per_part = std::max<std::size_t>(1, (t.n_entries() + parts - 1) / parts);
  std::vector<std::uint32_t> part_of_row(n);
  for (std::size_t r = 0; r < n;) {
    PixelOrderPart part;
    part.row_begin = r;
    const std::size_t start = t.row_ptr[r];
    do {
      part_of_row[r] = static_cast<std::uint32_t>(out.parts.size());
      ++r;
    } while (r < n && t.row_ptr[r + 1] - start <= per_part);
    part.row_end = r;
    const std::size_t entries = t.row_ptr[r] - start;
    part.pixel.reserve(entries);
    part.row.reserve(entries);
    if (out.weighted) part.weight.reserve(entries);
    out.parts.push_back(std::move(part));
  }

  // A counting sort of all entries by pixel, stable, so that entries of one
  // pixel keep their table order; then each entry goes to its row's part.
  const std::size_t entries = t.n_entries();
  std::size_t n_pixels = 0;
  for (PixelIndex p : t.col_idx) n_pixels = std::max<std::size_t>(n_pixels, std::size_t{p} + 1);
  std::vector<std::uint64_t> start(n_pixels + 1, 0);
  for (PixelIndex p : t.col_idx) ++start[std::size_t{p} + 1];
  for (std::size_t p = 0; p < n_pixels; ++p) start[p + 1] += start[p];
  std::vector<std::uint32_t> entry_row(entries);
  std::vector<std::uint64_t> by_pixel(entries);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = t.row_ptr[r]; k < t.row_ptr[r + 1]; ++k) {
      entry_row[k] = static_cast<std::uint32_t>(r);
      by_pixel[start[t.col_idx[k]]++] = k;
    }
  }
  for (std::uint64_t k : by_pixel) {
    const std::uint32_t r = entry_row[k];
    PixelOrderPart& part = out.parts[part_of_row[r]];
    part.pixel.push_back(t.col_idx[k]);
    part.row.push_back(static_cast<std::uint32_t>(r - part.row_begin));
    if (out.weighted) part.weight.push_back(t.weights[k]);
  }
  return out;
}

PixelOrderTable without_masked(const PixelOrderTable& t, const std::uint8_t* mask) {
  PixelOrderTable out;
  out.n_rows = t.n_rows;
  out.weighted = t.weighted;
  out.parts.resize(t.parts.size());
  for_each_part(t, [&](const PixelOrderPart& part) {
    PixelOrderPart& kept = out.parts[static_cast<std::size_t>(&part - t.parts.data())];
    kept.row_begin = part.row_begin;
    kept.row_end = part.row_end;
    for (std::size_t k = 0; k < part.pixel.size(); ++k) {
      if (mask[part.pixel[k]] != 0) continue;
      kept.pixel.push_back(part.pixel[k]);
      kept.row.push_back(part.row[k]);
      if (t.weighted) kept.weight.push_back(part.weight[k]);
    }
  });
  return out;
}

RowNorms row_norms(const PixelOrderTable& t, const PixelData& px) {
  RowNorms n;
  n.N.assign(t.n_rows, 0.0);
  n.K.assign(t.n_rows, 0.0);
  dispatch(t, px, [&]<bool kW, bool kM>() {
    for_each_part(t, [&](const PixelOrderPart& part) {
      // Each part owns its rows: it sums straight into them.
      part_sums<kW, kM, false, false, true>(part, px, nullptr, nullptr, n.N.data() + part.row_begin,
                                            n.K.data() + part.row_begin);
    });
  });
  return n;
}

void apply_means(const PixelOrderTable& t, const PixelData& px, const RowNorms* norms, double* intensity,
                 double* errors) {
  dispatch(t, px, [&]<bool kW, bool kM>() {
    for_each_part(t, [&](const PixelOrderPart& part) {
      const std::size_t m = rows_of(part);
      std::vector<double> S(m, 0.0), V(errors ? m : 0, 0.0), N, K;
      if (!norms) N.assign(m, 0.0), K.assign(m, 0.0);
      const bool own_norms = !norms;
      if (errors && own_norms) part_sums<kW, kM, true, true, true>(part, px, S.data(), V.data(), N.data(), K.data());
      else if (errors) part_sums<kW, kM, true, true, false>(part, px, S.data(), V.data(), nullptr, nullptr);
      else if (own_norms) part_sums<kW, kM, true, false, true>(part, px, S.data(), nullptr, N.data(), K.data());
      else part_sums<kW, kM, true, false, false>(part, px, S.data(), nullptr, nullptr, nullptr);
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = part.row_begin + i;
        const double Nr = own_norms ? N[i] : norms->N[r];
        if (Nr != 0.0) {  // a NaN normalisation counts as non-zero
          intensity[r] = S[i] / Nr;
          if (errors) errors[r] = std::sqrt(std::fmax(V[i] / (Nr * Nr), 0.0));
        } else {
          intensity[r] = 0.0;
          if (errors) errors[r] = 0.0;
        }
      }
    });
  });
}

void apply_raw(const PixelOrderTable& t, const PixelData& px, const RowNorms* norms,
               pattern::RawResult1d& out) {
  const bool variance = out.variance.has_value();
  out.signal.assign(t.n_rows, 0.0);
  if (variance) out.variance->assign(t.n_rows, 0.0);
  if (norms) {
    out.normalization = norms->N;
    out.count = norms->K;
  } else {
    out.normalization.assign(t.n_rows, 0.0);
    out.count.assign(t.n_rows, 0.0);
  }
  dispatch(t, px, [&]<bool kW, bool kM>() {
    for_each_part(t, [&](const PixelOrderPart& part) {
      const std::size_t b = part.row_begin;
      double* S = out.signal.data() + b;
      double* V = variance ? out.variance->data() + b : nullptr;
      double* N = out.normalization.data() + b;
      double* K = out.count.data() + b;
      if (variance && !norms) part_sums<kW, kM, true, true, true>(part, px, S, V, N, K);
      else if (variance) part_sums<kW, kM, true, true, false>(part, px, S, V, nullptr, nullptr);
      else if (!norms) part_sums<kW, kM, true, false, true>(part, px, S, nullptr, N, K);
      else part_sums<kW, kM, true, false, false>(part, px, S, nullptr, nullptr, nullptr);
    });
  });
}

void apply_spread(const PixelOrderTable& t, const PixelData& px, const double* variances,
                  pattern::Result1d& out) {
  out.intensity.assign(t.n_rows, 0.0);
  out.azimuthal_std.emplace(t.n_rows, std::numeric_limits<double>::quiet_NaN());
  if (variances) out.errors.emplace(t.n_rows, 0.0);
  const double* I = px.values;
  const double* c = px.correction;
  for_each_part(t, [&](const PixelOrderPart& part) {
    const std::size_t m = rows_of(part);
    // Per row: the shift K0 (first usable value), Σ w·I, U = Σ u, Σ w²·var,
    // D = Σ u·(x − K0), then M2 = Σ u·((x − K0) − m)² in a second pass.
    std::vector<double> K0(m), signal(m, 0.0), U(m, 0.0), var(m, 0.0), D(m, 0.0), M2(m, 0.0);
    std::vector<std::uint8_t> any(m, 0);
    const std::size_t n = part.pixel.size();
    auto weight = [&](std::size_t k) { return t.weighted ? part.weight[k] : 1.0; };
    auto usable = [&](std::size_t k, double& x) {
      const PixelIndex p = part.pixel[k];
      if (px.mask && px.mask[p] != 0) return false;
      return detail::spread_value(weight(k), c[p], I[p], x);
    };
    for (std::size_t k = 0; k < n; ++k) {
      double x;
      if (!usable(k, x)) continue;
      const std::uint32_t r = part.row[k];
      if (!any[r]) {
        K0[r] = x;
        any[r] = 1;
      }
      const PixelIndex p = part.pixel[k];
      const double w = weight(k);
      const double u = c[p] * w;
      signal[r] += w * I[p];
      U[r] += u;
      if (variances) var[r] += (w * w) * variances[p];
      D[r] += u * (x - K0[r]);
    }
    std::vector<double> mean(m);
    for (std::size_t i = 0; i < m; ++i) mean[i] = any[i] ? D[i] / U[i] : 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      double x;
      if (!usable(k, x)) continue;
      const std::uint32_t r = part.row[k];
      const double u = c[part.pixel[k]] * weight(k);
      const double d = (x - K0[r]) - mean[r];
      M2[r] += u * (d * d);
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (!any[i]) continue;  // no usable entry: intensity 0, error 0, spread NaN
      const std::size_t r = part.row_begin + i;
      out.intensity[r] = signal[i] / U[i];
      if (std::isfinite(M2[i])) {
        (*out.azimuthal_std)[r] = std::sqrt(std::fmax(M2[i] / U[i], 0.0));
      } else {
        // Overflowed: the row's entries once more, scaled (rare; see spread_by_scaling).
        (*out.azimuthal_std)[r] = detail::spread_by_scaling(
            [&](auto&& f) {
              for (std::size_t k = 0; k < n; ++k) {
                double x;
                if (part.row[k] == i && usable(k, x)) f(x, c[part.pixel[k]] * weight(k));
              }
            },
            U[i]);
      }
      if (variances) (*out.errors)[r] = std::sqrt(std::fmax(var[i], 0.0)) / U[i];
    }
  });
}

}  // namespace velquist::lut
