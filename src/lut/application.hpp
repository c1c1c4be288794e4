#pragma once
// How a table is applied to images: in pixel order (and, under a mask,
// without the masked entries), with the per-row normalisation computed once
// per series of frames under one correction array and one mask.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "lut/pixel_order.hpp"
#include "lut/robust.hpp"
#include "pattern/results.hpp"

namespace velquist::lut {

// Per-bin counts of a series, computed on first request only: the module's
// own calls never ask for them.
struct BinCounts {
  std::once_flag once;
  std::vector<double> count;
};

// The entries regrouped by row for the outlier-resistant reductions
// (robust.hpp), made on their first frame only: the plain means never need
// them.
struct ReductionRowsMemo {
  std::once_flag once;
  ReductionRows rows;
};

// What a series of frames under one correction and one mask shares: the
// per-row normalisation and, under a mask, the pixel-ordered entries without
// the masked pixels.
struct SeriesState {
  RowNorms norms;
  std::optional<PixelOrderTable> unmasked_order;
  std::shared_ptr<BinCounts> counts = std::make_shared<BinCounts>();
  std::shared_ptr<ReductionRowsMemo> rows = std::make_shared<ReductionRowsMemo>();
};

SeriesState prepare_series(const PixelOrderTable& order, const PixelData& px);

// One pass over a table: the entries to apply, the per-pixel inputs that go
// with them and the per-row normalisation; `table` gives the bins (its
// entries may have been dropped). Borrowed: the table, the order and the
// series must outlive it.
template <class Table>
struct Application {
  const PixelOrderTable* order = nullptr;
  const Table* table = nullptr;
  PixelData px;
  const RowNorms* norms = nullptr;
};

template <class Table>
Application<Table> application(const Table& table, const PixelOrderTable& order, const SeriesState& series,
                               const PixelData& px) {
  Application<Table> a;
  a.table = &table;
  a.px = px;
  a.norms = &series.norms;
  if (series.unmasked_order) {
    a.order = &*series.unmasked_order;
    a.px.mask = nullptr;  // the masked entries are gone
  } else {
    a.order = &order;
  }
  return a;
}

// Per bin, Σ w over the unmasked entries whose pixel has a non-zero
// correction: exactly the entries that reach the normalisation Σ w·c, so a
// bin is empty (its mean undefined) where this is 0. Depends on the table,
// the correction and the mask only: computed once per series (one pass over
// the table with the correction replaced by 0/1) and shared by its frames.
const std::vector<double>& bin_counts(const PixelOrderTable& order, const PixelData& px,
                                      const SeriesState& series);

template <class Table>
const std::vector<double>& bin_counts(const Application<Table>& a, const SeriesState& series) {
  return bin_counts(*a.order, a.px, series);
}

// The rows of the pass's entries for the reductions, regrouped once per series.
const ReductionRows& reduction_rows(const PixelOrderTable& order, const PixelData& px, const SeriesState& series);

template <class Table>
const ReductionRows& reduction_rows(const Application<Table>& a, const SeriesState& series) {
  return reduction_rows(*a.order, a.px, series);
}

// Means (and errors, when `errors` holds a vector) of every row.
template <class Table>
void apply_means(const Application<Table>& a, std::vector<double>& intensity,
                 std::optional<std::vector<double>>& errors) {
  intensity.resize(a.order->n_rows);
  if (errors) errors->resize(a.order->n_rows);
  apply_means(*a.order, a.px, a.norms, intensity.data(), errors ? errors->data() : nullptr);
}

// The same for several frames that share the correction and the mask of `a`
// (whose px.values is not read), in one pass over the table: frame f has the
// values values[f], and its means go to out[f]->intensity (and out[f]->errors
// when it holds a vector), to the bit as apply_means gives them for that
// frame alone.
template <class Table, class Result>
void apply_means(const Application<Table>& a, std::span<const Values> values,
                 std::span<Result* const> out) {
  const std::size_t n = a.order->n_rows;
  std::vector<double*> intensity, errors;
  for (Result* r : out) {
    r->intensity.resize(n);
    intensity.push_back(r->intensity.data());
    if (r->errors) {
      r->errors->resize(n);
      errors.push_back(r->errors->data());
    }
  }
  apply_means(*a.order, a.px, values, a.norms, intensity, errors);
}

// The raw sums of every bin (with variances when `variance`).
pattern::RawResult1d apply_raw(const Application<Lut1d>& a, bool variance);
// ... of several frames, as apply_means above: out[f] for values[f].
void apply_raw(const Application<Lut1d>& a, bool variance, std::span<const Values> values,
               std::span<pattern::RawResult1d* const> out);

// Means, azimuthal spread and, with `errors`, standard errors (from the
// Poisson variances of the values) of every bin.
pattern::Result1d apply_spread(const Application<Lut1d>& a, bool errors);
// ... of several frames, as apply_means above.
void apply_spread(const Application<Lut1d>& a, std::span<const Values> values,
                  bool errors, std::span<pattern::Result1d* const> out);

}  // namespace velquist::lut
