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

pattern::RawResult1d apply_raw(const Application<Lut1d>& a, bool variance) {
  if (!a.order) {
    return variance ? apply_1d_raw_with_variance(*a.table, a.px, a.norms) : apply_1d_raw(*a.table, a.px, a.norms);
  }
  pattern::RawResult1d r;
  r.radial = a.table->bin_centres();
  r.row_scale = row_scales(*a.table, a.order->weighted);
  if (variance) r.variance.emplace();
  apply_raw(*a.order, a.px, a.norms, r);
  return r;
}

pattern::Result1d apply_spread(const Application<Lut1d>& a, const double* variances) {
  if (!a.order) return apply_1d_spread(*a.table, a.px, variances);
  pattern::Result1d r;
  r.radial = a.table->bin_centres();
  apply_spread(*a.order, a.px, variances, r);
  return r;
}

}  // namespace velquist::lut
