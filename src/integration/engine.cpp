#include "integration/engine.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "integration/cache.hpp"
#include "lut/application.hpp"
#include "lut/builders.hpp"
#include "lut/integrate.hpp"
#include "mask/mask.hpp"
#include "histogram/histogram.hpp"

namespace velquist::integration {

namespace {

// The geometry an operation works with: a generation of the geometry state
// that matches the image's shape, and its correction array (kept alive by
// the handle even if another thread rebuilds the state meanwhile).
struct Snapshot {
  std::uint64_t generation = 0;
  CorrectionHandle correction;
};

// Checks every request makes before the geometry is touched.
void check_image(const ImageSlice& image) {
  if (image.values.size() != image.rows * image.cols) {
    throw InvalidValue("Image dimensions must match data");
  }
  if (image.rows == 0 || image.cols == 0) {
    throw InvalidValue("image must have at least one row and one column");
  }
}

// Another thread may rebuild the geometry for another shape between our
// ensure_geometry and our read; then we simply ask again.
Snapshot acquire(IntegratorCore& core, std::size_t rows, std::size_t cols) {
  for (;;) {
    core.ensure_geometry(rows, cols);
    auto snap = core.with_geometry([&](const GeometryState& g) -> std::optional<Snapshot> {
      if (g.rows != rows || g.cols != cols || !g.correction) return std::nullopt;
      return Snapshot{g.generation, g.correction};
    });
    if (snap) return *snap;
  }
}

// What a pass works with: the geometry snapshot, the per-pixel inputs and the
// mask they point into.
struct PassInputs {
  Snapshot snap;
  lut::PixelData px;
  std::shared_ptr<const mask::Mask> mask;
};

// Runs `body(inputs)` with a geometry for the image's shape until the body
// completes; a body returning nullopt saw the geometry change under it.
template <class R, class Body>
R with_current_geometry(IntegratorCore& core, const ImageSlice& image, Body&& body) {
  const std::shared_ptr<const mask::Mask> mask = core.mask;
  for (;;) {
    const Snapshot snap = acquire(core, image.rows, image.cols);
    if (mask) mask::check_mask(*mask, image.rows, image.cols);
    const PassInputs in{snap,
                        {image.values.data(), snap.correction->data(),
                         mask ? mask->values.data() : nullptr, image.values.size()},
                        mask};
    if (std::optional<R> r = body(in)) return std::move(*r);
  }
}

std::vector<double> poisson_variances(std::span<const double> values) {
  std::vector<double> var(values.size());
  for (std::size_t p = 0; p < values.size(); ++p) var[p] = values[p] > 0.0 ? values[p] : 0.0;
  return var;
}

// The histogram's spread route: a counting table over the radial array, built
// for this call only, applied to the corrected values with a unit correction.
Result1d histogram_spread(const GeometryState& g, const lut::PixelData& px, std::size_t n, bool errors) {
  const lut::Lut1d table = lut::build_counting_from_positions(g.radial, n);
  const std::size_t np = px.n_pixels;
  std::vector<double> values(np), ones(np, 1.0), variances;
  if (errors) variances.resize(np);
  for (std::size_t p = 0; p < np; ++p) {
    const double I = px.values[p];
    const double c = px.correction[p];
    // NaN marks a pixel without a usable correction: the spread kernel skips it.
    values[p] = c > 0.0 ? I / c : std::numeric_limits<double>::quiet_NaN();
    if (errors) variances[p] = c > 0.0 ? (I > 0.0 ? I : 0.0) / (c * c) : 0.0;
  }
  const lut::PixelData corrected{values.data(), ones.data(), px.mask, np};
  return lut::apply_1d_spread(table, corrected, errors ? variances.data() : nullptr);
}

std::optional<Result1d> histogram_1d_pass(IntegratorCore& core, const PassInputs& in_, std::size_t n,
                                          Output out, bool errors) {
  const lut::PixelData& px = in_.px;
  return core.with_geometry([&](const GeometryState& g) -> std::optional<Result1d> {
    if (g.generation != in_.snap.generation) return std::nullopt;
    if (out == Output::Spread) return histogram_spread(g, px, n, errors);
    const histogram::HistogramInputs in{g.radial.data(), px.values, px.correction, px.mask, px.n_pixels};
    return errors ? histogram::histogram_1d_with_errors(in, n) : histogram::histogram_1d(in, n);
  });
}

// How a prepared table is applied to this pass, with the series state of the
// slot's memo (which the returned pointer keeps alive).
template <class Slot, class Table>
std::pair<std::shared_ptr<const SeriesState>, lut::Application<Table>> application(
    Slot& slot, const std::shared_ptr<const PreparedLut<Table>>& t, const PassInputs& in) {
  const lut::PixelOrderTable* order = t->pixel_order ? &*t->pixel_order : nullptr;
  auto series = slot.series_for(t, in.snap.correction, in.mask,
                                [&] { return lut::prepare_series(t->table, order, in.px); });
  const lut::Application<Table> a = lut::application(t->table, order, *series, in.px);
  return {std::move(series), a};
}

Result1d table_1d_pass(IntegratorCore& core, const std::shared_ptr<const PreparedLut<lut::Lut1d>>& t,
                       const PassInputs& in, Output out, bool errors, std::span<const double> values) {
  const auto [series, a] = application(core.lut_1d(), t, in);
  if (out == Output::Means) {
    Result1d r;
    r.radial = t->table.bin_centres();
    if (errors) r.errors.emplace();
    lut::apply_means(a, r.intensity, r.errors);
    return r;
  }
  std::vector<double> var;
  if (errors) var = poisson_variances(values);
  return lut::apply_spread(a, var.empty() ? nullptr : var.data());
}

Result1d run_1d(IntegratorCore& core, const ImageSlice& image, const Request& req) {
  const std::size_t n = req.n_radial;
  return with_current_geometry<Result1d>(
      core, image, [&](const PassInputs& in) -> std::optional<Result1d> {
        if (core.method.kind == MethodKind::Histogram) return histogram_1d_pass(core, in, n, req.output, req.errors);
        auto table = get_or_build_1d(core, lut_1d_key(core, n), in.snap.generation);
        if (!table) return std::nullopt;
        return table_1d_pass(core, table, in, req.output, req.errors, image.values);
      });
}

RawResult1d run_raw(IntegratorCore& core, const ImageSlice& image, const Request& req) {
  const std::size_t n = req.n_radial;
  const bool variance = req.errors;
  if (core.method.kind == MethodKind::Histogram) {
    // Named after the operation the multi-detector merge asks for.
    const char* operation = variance ? "integrate1d_raw_with_variance_from_slice" : "integrate1d_raw_from_slice";
    throw InvalidValue(std::string(operation) + " is not supported for Histogram method");
  }
  return with_current_geometry<RawResult1d>(
      core, image, [&](const PassInputs& in) -> std::optional<RawResult1d> {
        auto table = get_or_build_1d(core, lut_1d_key(core, n), in.snap.generation);
        if (!table) return std::nullopt;
        const auto [series, a] = application(core.lut_1d(), table, in);
        return lut::apply_raw(a, variance);
      });
}

Result2d run_2d(IntegratorCore& core, const ImageSlice& image, const Request& req) {
  const std::size_t n_radial = req.n_radial, n_azimuthal = req.n_azimuthal;
  const std::optional<AzimuthalRange>& range = req.azimuthal_range;
  const bool errors = req.errors;
  const bool histogram = core.method.kind == MethodKind::Histogram;
  // The histogram ignores the azimuthal axis; the table methods need a
  // positive bin width, refused here before any work.
  const Lut2dKey key = lut_2d_key(core, n_radial, n_azimuthal, range);
  if (!histogram && key.azimuthal && !(std::bit_cast<double>(key.azimuthal->hi_bits) > 0.0)) {
    throw InvalidValue("azimuthal_step must be positive");
  }
  return with_current_geometry<Result2d>(
      core, image, [&](const PassInputs& in) -> std::optional<Result2d> {
        if (histogram) {
          // A cake under the histogram method is the radial histogram alone.
          auto r = histogram_1d_pass(core, in, n_radial, Output::Means, errors);
          if (!r) return std::nullopt;
          Result2d profile;
          profile.intensity = std::move(r->intensity);
          profile.errors = std::move(r->errors);
          profile.radial = std::move(r->radial);
          return profile;
        }
        auto table = get_or_build_2d(core, key, in.snap.generation);
        if (!table) return std::nullopt;
        Result2d r;
        if (errors) r.errors.emplace();
        const auto [series, a] = application(core.lut_2d(), table, in);
        lut::apply_means(a, r.intensity, r.errors);
        r.radial = table->table.radial_centres();
        r.azimuthal = table->table.azimuthal_centres();
        return r;
      });
}

}  // namespace

Lut1dKey lut_1d_key(const IntegratorCore& core, std::size_t n_points) {
  Lut1dKey key;
  key.kind = core.method.kind;
  if (core.radial_range) key.radial_range = KeyRange::of(core.radial_range->first, core.radial_range->second);
  key.n_points = n_points;
  key.n_ss = core.method.kind == MethodKind::Supersampled ? core.method.n_ss : 0;
  key.unit = core.unit();
  return key;
}

Lut2dKey lut_2d_key(const IntegratorCore& core, std::size_t n_radial, std::size_t n_azimuthal,
                    const std::optional<AzimuthalRange>& range) {
  Lut2dKey key;
  key.kind = core.method.kind;
  if (range) {
    // n_azimuthal bins of width q whose edges are exactly min and max (up to
    // rounding): the first bin's centre lies half a width above min.
    const double q = (range->max - range->min) / static_cast<double>(n_azimuthal);
    const double p = range->min + 0.5 * q;
    key.azimuthal = KeyRange::of(p, q);
  }
  key.n_radial = n_radial;
  key.n_azimuthal = n_azimuthal;
  key.n_ss = core.method.kind == MethodKind::Supersampled ? core.method.n_ss : 0;
  key.unit = core.unit();
  return key;
}

void check_request(const Request& req) {
  if (!req.cake) {
    if (req.n_radial == 0) throw InvalidValue("n_points must be positive");
    return;
  }
  if (req.n_radial == 0) throw InvalidValue("n_radial must be positive");
  if (req.n_azimuthal == 0) throw InvalidValue("n_azimuthal must be positive");
  // An infinite end (or a span too wide to hold in a double) gives infinite
  // bins: a cake of zeros, or every pixel in bin 0. Refused whatever the
  // method, as the nonsense it is.
  if (const auto& range = req.azimuthal_range;
      range && !(std::isfinite(range->min) && std::isfinite(range->max) && std::isfinite(range->max - range->min))) {
    throw InvalidValue("azimuthal_range must be finite");
  }
}

Outcome integrate(IntegratorCore& core, ImageSlice image, const Request& request) {
  check_request(request);
  check_image(image);
  if (request.cake) return run_2d(core, image, request);
  if (request.output == Output::Raw) return run_raw(core, image, request);
  return run_1d(core, image, request);
}

std::vector<Outcome> integrate_many(IntegratorCore& core, std::span<const ImageSlice> images,
                                    const Request& request) {
  std::vector<Outcome> out;
  out.reserve(images.size());
  for (const ImageSlice& image : images) out.push_back(integrate(core, image, request));
  return out;
}

}  // namespace velquist::integration
