#include "lut/application.hpp"

namespace velquist::lut {

SeriesState prepare_series(const Csr& table, const PixelOrderTable* order, const PixelData& px) {
  SeriesState s;
  if (order && px.mask) {
    s.unmasked_order = without_masked(*order, px.mask);
    PixelData open = px;
    open.mask = nullptr;
    s.norms = row_norms(*s.unmasked_order, open);
  } else if (order) {
    s.norms = row_norms(*order, px);
  } else {
    s.norms = row_norms(table, px);
  }
  return s;
}

void apply_means(const Application<Csr>& a, std::vector<double>& intensity,
                 std::optional<std::vector<double>>& errors) {
  const std::size_t n = a.table->n_rows();
  intensity.resize(n);
  if (errors) errors->resize(n);
  double* err = errors ? errors->data() : nullptr;
  if (a.order) {
    apply_means(*a.order, a.px, a.norms, intensity.data(), err);
  } else {
    apply_means(*a.table, a.px, a.norms, intensity.data(), err);
  }
}

void apply_raw(const Application<Lut1d>& a, bool variance, std::span<const double* const> values,
               std::span<pattern::RawResult1d* const> out) {
  for (std::size_t f = 0; f < values.size(); ++f) {
    if (!a.order) {
      PixelData px = a.px;
      px.values = values[f];
      *out[f] = variance ? apply_1d_raw_with_variance(*a.table, px, a.norms) : apply_1d_raw(*a.table, px, a.norms);
      continue;
    }
    out[f]->radial = a.table->bin_centres();
    out[f]->row_scale = row_scales(*a.table, a.order->weighted);
    if (variance) out[f]->variance.emplace();
  }
  if (a.order) apply_raw(*a.order, a.px, values, a.norms, out);
}

pattern::RawResult1d apply_raw(const Application<Lut1d>& a, bool variance) {
  pattern::RawResult1d r;
  const double* values[] = {a.px.values};
  pattern::RawResult1d* const out[] = {&r};
  apply_raw(a, variance, values, out);
  return r;
}

void apply_spread(const Application<Lut1d>& a, std::span<const double* const> values,
                  std::span<const double* const> variances, std::span<pattern::Result1d* const> out) {
  for (std::size_t f = 0; f < values.size(); ++f) {
    if (!a.order) {
      PixelData px = a.px;
      px.values = values[f];
      *out[f] = apply_1d_spread(*a.table, px, variances.empty() ? nullptr : variances[f]);
      continue;
    }
    out[f]->radial = a.table->bin_centres();
  }
  if (a.order) apply_spread(*a.order, a.px, values, variances, out);
}

pattern::Result1d apply_spread(const Application<Lut1d>& a, const double* variances) {
  pattern::Result1d r;
  const double* values[] = {a.px.values};
  const double* vars[] = {variances};
  pattern::Result1d* const out[] = {&r};
  apply_spread(a, values, variances ? std::span<const double* const>(vars) : std::span<const double* const>(), out);
  return r;
}

}  // namespace velquist::lut
