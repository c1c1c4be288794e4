/*
 * Prepares what a series of frames shares under one table, correction and mask, and applies
 * one-dimensional tables to one frame or several. prepare_series computes the per-row
 * normalisation, first dropping the masked entries when there is a mask. bin_counts and
 * reduction_rows each fill a memo under call_once, so the frames of a series share one computation
 * even when they run concurrently. The single-frame apply_raw and apply_spread wrap their frame as
 * a one-element span and call the multi-frame versions, which set the bin centres and then apply
 * the table.
 */
#include "lut/application.hpp"

namespace velquist::lut {

SeriesState prepare_series(const PixelOrderTable& order, const PixelData& px) {
  SeriesState s;
  if (px.mask) {
    s.unmasked_order = without_masked(order, px.mask);
    // The masked entries are already gone from unmasked_order, so the norms are taken with the
    // mask cleared.
    PixelData open = px;
    open.mask = nullptr;
    s.norms = row_norms(*s.unmasked_order, open);
  } else {
    s.norms = row_norms(order, px);
  }
  return s;
}

const std::vector<double>& bin_counts(const PixelOrderTable& order, const PixelData& px,
                                      const SeriesState& series) {
  BinCounts& memo = *series.counts;
  std::call_once(memo.once, [&] {
    // A NaN correction is non-zero: it reaches the normalisation (and makes
    // the bin NaN), so its pixel counts.
    std::vector<double> reaches(px.n_pixels);
    for (std::size_t p = 0; p < px.n_pixels; ++p) reaches[p] = px.correction[p] != 0.0 ? 1.0 : 0.0;
    PixelData indicator = px;
    indicator.correction = reaches.data();
    // This pass only counts entries, so the dark variance is dropped and only the N sums are kept:
    // Σ w over the entries whose pixel has a non-zero correction.
    indicator.dark_variance = nullptr;
    memo.count = row_norms(order, indicator).N;
  });
  return memo.count;
}

const ReductionRows& reduction_rows(const PixelOrderTable& order, const PixelData& px, const SeriesState& series) {
  ReductionRowsMemo& memo = *series.rows;
  std::call_once(memo.once, [&] { memo.rows = reduction_rows(order, px); });
  return memo.rows;
}

void apply_raw(const Application<Lut1d>& a, bool variance, std::span<const Values> values,
               std::span<pattern::RawResult1d* const> out) {
  for (pattern::RawResult1d* r : out) {
    r->radial = a.table->bin_centres();
    r->row_scale = row_scales(*a.table, a.order->weighted);
    if (variance) r->variance.emplace();
  }
  apply_raw(*a.order, a.px, values, a.norms, out);
}

pattern::RawResult1d apply_raw(const Application<Lut1d>& a, bool variance) {
  pattern::RawResult1d r;
  const Values values[] = {a.px.values};
  pattern::RawResult1d* const out[] = {&r};
  apply_raw(a, variance, values, out);
  return r;
}

void apply_spread(const Application<Lut1d>& a, std::span<const Values> values,
                  bool errors, std::span<pattern::Result1d* const> out) {
  for (pattern::Result1d* r : out) r->radial = a.table->bin_centres();
  apply_spread(*a.order, a.px, values, errors, out);
}

pattern::Result1d apply_spread(const Application<Lut1d>& a, bool errors) {
  pattern::Result1d r;
  const Values values[] = {a.px.values};
  pattern::Result1d* const out[] = {&r};
  apply_spread(a, values, errors, out);
  return r;
}

}  // namespace velquist::lut
