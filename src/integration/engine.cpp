#include "integration/engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <optional>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/error.hpp"
#include "integration/cache.hpp"
#include "lut/application.hpp"
#include "lut/builders.hpp"
#include "lut/robust.hpp"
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
  std::shared_ptr<const mask::Mask> unmapped;
};

// Checks every request makes before the geometry is touched.
void check_image(const ImageSlice& image) {
  if (image.values.size() != image.rows * image.cols) {
    throw InvalidValue("Image dimensions must match data");
  }
  if (image.rows == 0 || image.cols == 0) {
    throw InvalidValue("image must have at least one row and one column");
  }
  // A bad monitor fails this frame, not the series.
  check_monitor(image.monitor);
}

// What the layer's corrections need of a request, refused before any work:
// the dark and the variances enter the means of the table methods only.
void check_corrections(const IntegratorCore& core, const Request& req, std::span<const ImageSlice> images) {
  const bool monitors = std::any_of(images.begin(), images.end(), [](const ImageSlice& im) { return im.monitor != 1.0; });
  const bool azimuthal = req.errors && req.error_model == ErrorModel::Azimuthal;
  if ((core.has_pixel_corrections() || monitors || azimuthal) && req.output != Output::Means) {
    throw InvalidValue("dark, flat, variance, monitor and azimuthal errors apply to means only");
  }
  if ((core.dark || core.dark_variance || core.variance || azimuthal) && core.method.kind == MethodKind::Histogram) {
    throw InvalidValue("a dark, a variance array and azimuthal errors need a table method (counting, pixel_split "
                       "or supersampled)");
  }
  if (azimuthal && core.variance) throw InvalidValue("azimuthal errors and a variance array exclude each other");
}

// The layer's per-pixel arrays must have the frame's shape.
void check_shape(const std::shared_ptr<const PixelArray>& a, const char* name, const ImageSlice& image) {
  if (a && (a->rows != image.rows || a->cols != image.cols)) {
    throw InvalidValue(std::string(name) + " shape (" + std::to_string(a->rows) + ", " + std::to_string(a->cols) +
                       ") does not match the frame shape (" + std::to_string(image.rows) + ", " +
                       std::to_string(image.cols) + ")");
  }
}

// Means and errors of a frame divided by its monitor: Σ w·(I − D) / (Σ w·c·F · m),
// the division by m after the one by the sums (1: nothing to do).
template <class Result>
void divide_by_monitor(Result& r, double monitor) {
  if (monitor == 1.0) return;
  for (double& v : r.intensity) v /= monitor;
  if (r.errors) {
    for (double& v : *r.errors) v /= monitor;
  }
}

// Another thread may rebuild the geometry for another shape between our
// ensure_geometry and our read; then we simply ask again.
Snapshot acquire(IntegratorCore& core, std::size_t rows, std::size_t cols) {
  for (;;) {
    core.ensure_geometry(rows, cols);
    auto snap = core.with_geometry([&](const GeometryState& g) -> std::optional<Snapshot> {
      if (g.rows != rows || g.cols != cols || !g.correction) return std::nullopt;
      return Snapshot{g.generation, g.correction, g.unmapped};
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
  // The owner of px.dark_variance (null: none): the series' norms hold its sums.
  std::shared_ptr<const PixelArray> dark_variance = nullptr;
};

// Runs `body(inputs)` with a geometry for the image's shape until the body
// completes; a body returning nullopt saw the geometry change under it.
// `deviation`: errors from the pixels' spread about their bin's mean.
template <class R, class Body>
R with_current_geometry(IntegratorCore& core, const ImageSlice& image, Body&& body, bool deviation = false) {
  const std::shared_ptr<const mask::Mask> user_mask = core.mask;
  for (;;) {
    Snapshot snap = acquire(core, image.rows, image.cols);
    if (user_mask) mask::check_mask(*user_mask, image.rows, image.cols);
    check_shape(core.dark, "dark", image);
    check_shape(core.dark_variance, "dark variance", image);
    check_shape(core.variance, "variance", image);
    check_shape(core.flat, "flat", image);
    if (core.flat) {
      // The flat folds into the correction once per geometry and flat; a
      // pass then reads c·F where it read c, at no cost per frame.
      FlatFolded folded = core.fold_flat(snap.correction, snap.unmapped, core.flat);
      snap.correction = std::move(folded.correction);
      snap.unmapped = std::move(folded.excluded);
    }
    const std::shared_ptr<const mask::Mask> mask = core.pass_mask(user_mask, snap.unmapped);
    PassInputs in{snap,
                  {image.values.view(), snap.correction->data(), mask ? mask->values.data() : nullptr,
                   image.values.size()},
                  mask};
    if (core.dark) in.px.dark = core.dark->values.data();
    if (core.dark_variance) {
      in.px.dark_variance = core.dark_variance->values.data();
      in.dark_variance = core.dark_variance;
    }
    if (core.variance) in.px.variance = core.variance->values.data();
    in.px.deviation_variance = deviation;
    if (std::optional<R> r = body(in)) return std::move(*r);
  }
}

bool deviation_errors(const Request& req) { return req.errors && req.error_model == ErrorModel::Azimuthal; }

// The histogram's spread route: a counting table over the radial array, built
// for this call only, applied to the corrected values with a unit correction.
Result1d histogram_spread(const GeometryState& g, const lut::PixelData& px, std::size_t n, bool errors,
                          std::optional<lut::RadialRange> range) {
  const lut::Lut1d table = lut::build_counting_from_positions(g.radial, n, range);
  const std::size_t np = px.n_pixels;
  std::vector<double> values(np), ones(np, 1.0), variances;
  if (errors) variances.resize(np);
  lut::with_value_type(px.values.type, [&]<class T>() {
    const T* raw = px.values.as<T>();
    for (std::size_t p = 0; p < np; ++p) {
      const double I = lut::pixel_value(raw, p);
      const double c = px.correction[p];
      // NaN marks a pixel without a usable correction: the spread kernel skips it.
      values[p] = c > 0.0 ? I / c : std::numeric_limits<double>::quiet_NaN();
      if (errors) variances[p] = c > 0.0 ? (I > 0.0 ? I : 0.0) / (c * c) : 0.0;
    }
  });
  const lut::PixelData corrected{values.data(), ones.data(), px.mask, np};
  return lut::apply_1d_spread(table, corrected, errors ? variances.data() : nullptr);
}

// The radial range the histogram honours: the core's, where it bounds
// every method.
std::optional<std::pair<double, double>> histogram_range(const IntegratorCore& core) {
  return core.range_everywhere ? core.radial_range : std::nullopt;
}

std::optional<Result1d> histogram_1d_pass(IntegratorCore& core, const PassInputs& in_, std::size_t n,
                                          const Request& req) {
  const lut::PixelData& px = in_.px;
  const histogram::HistogramOptions options{histogram_range(core), req.counts};
  return core.with_geometry([&](const GeometryState& g) -> std::optional<Result1d> {
    if (g.generation != in_.snap.generation) return std::nullopt;
    if (req.output == Output::Spread) {
      std::optional<lut::RadialRange> range;
      if (options.range) range = lut::RadialRange{options.range->first, options.range->second};
      return histogram_spread(g, px, n, req.errors, range);
    }
    // The histogram reads each value once: a frame of another type is
    // converted for it.
    std::vector<double> converted;
    const double* values = px.values.as<double>();
    if (px.values.type != lut::ValueType::Float64) {
      converted.resize(px.n_pixels);
      lut::convert_values(px.values, px.n_pixels, converted.data());
      values = converted.data();
    }
    const histogram::HistogramInputs in{g.radial.data(), values, px.correction, px.mask, px.n_pixels};
    return req.errors ? histogram::histogram_1d_with_errors(in, n, options) : histogram::histogram_1d(in, n, options);
  });
}

// How a prepared table is applied to this pass, with the series state of the
// slot's memo (which the returned pointer keeps alive).
template <class Slot, class Table>
std::pair<std::shared_ptr<const SeriesState>, lut::Application<Table>> application(
    Slot& slot, const std::shared_ptr<const PreparedLut<Table>>& t, const PassInputs& in) {
  auto series = slot.series_for(t, in.snap.correction, in.mask,
                                [&] { return lut::prepare_series(t->pixel_order, in.px); }, in.dark_variance);
  const lut::Application<Table> a = lut::application(t->table, t->pixel_order, *series, in.px);
  return {std::move(series), a};
}

// An outlier-resistant reduction of every bin of a prepared table, in place of
// the means; the counts are those of the entries kept.
// The table's entries are regrouped by bin on the series' first frame only.
template <class Table, class Result>
void apply_reduction(const lut::Application<Table>& a, const SeriesState& series, const Request& req, Result& r) {
  const std::size_t n = a.order->n_rows;
  r.intensity.resize(n);
  if (req.errors) r.errors.emplace(n);
  r.count.emplace(n);
  r.kept.emplace(n);
  lut::apply_robust(lut::reduction_rows(a, series), a.px, *req.reduction,
                    {r.intensity.data(), r.errors ? r.errors->data() : nullptr, r.count->data(), r.kept->data()});
}

// The histogram has no table rows to reduce.
void check_reduction_method(const IntegratorCore& core, const Request& req) {
  if (req.reduction && core.method.kind == MethodKind::Histogram) {
    throw InvalidValue("median and sigma clipping need a table method (counting, pixel_split or supersampled)");
  }
  // The azimuthal model measures the spread about the mean that clipping and the
  // median exist to ignore.
  if (req.reduction && req.errors && req.error_model == ErrorModel::Azimuthal) {
    throw InvalidValue("median and sigma clipping take Poisson or given variances, not the azimuthal error model");
  }
}

Result1d table_1d_pass(IntegratorCore& core, const std::shared_ptr<const PreparedLut<lut::Lut1d>>& t,
                       const PassInputs& in, const Request& req) {
  const auto [series, a] = application(core.lut_1d(), t, in);
  if (req.reduction) {
    Result1d r;
    r.radial = t->table.bin_centres();
    apply_reduction(a, *series, req, r);
    return r;
  }
  if (req.output == Output::Means) {
    Result1d r;
    r.radial = t->table.bin_centres();
    if (req.errors) r.errors.emplace();
    lut::apply_means(a, r.intensity, r.errors);
    if (req.counts) r.count = lut::bin_counts(a, *series);
    return r;
  }
  return lut::apply_spread(a, req.errors);
}

Result1d run_1d(IntegratorCore& core, const ImageSlice& image, const Request& req) {
  const std::size_t n = req.n_radial;
  return with_current_geometry<Result1d>(
      core, image, [&](const PassInputs& in) -> std::optional<Result1d> {
        if (core.method.kind == MethodKind::Histogram) return histogram_1d_pass(core, in, n, req);
        auto table = get_or_build_1d(core, lut_1d_key(core, n), in.snap.generation);
        if (!table) return std::nullopt;
        return table_1d_pass(core, table, in, req);
      }, deviation_errors(req));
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

// The 2-D table key of a request. The histogram ignores the azimuthal axis;
// the table methods need a positive bin width, refused here before any work.
Lut2dKey table_2d_key(const IntegratorCore& core, const Request& req) {
  const Lut2dKey key = lut_2d_key(core, req.n_radial, req.n_azimuthal, req.azimuthal_range);
  if (core.method.kind != MethodKind::Histogram && key.azimuthal &&
      !(std::bit_cast<double>(key.azimuthal->hi_bits) > 0.0)) {
    throw InvalidValue("azimuthal_step must be positive");
  }
  return key;
}

Result2d run_2d(IntegratorCore& core, const ImageSlice& image, const Request& req) {
  const std::size_t n_radial = req.n_radial;
  const bool errors = req.errors;
  const bool histogram = core.method.kind == MethodKind::Histogram;
  const Lut2dKey key = table_2d_key(core, req);
  return with_current_geometry<Result2d>(
      core, image, [&](const PassInputs& in) -> std::optional<Result2d> {
        if (histogram) {
          // A cake under the histogram method is the radial histogram alone.
          Request profile_req = Request::pattern(n_radial, errors);
          profile_req.counts = req.counts;
          auto r = histogram_1d_pass(core, in, n_radial, profile_req);
          if (!r) return std::nullopt;
          Result2d profile;
          profile.intensity = std::move(r->intensity);
          profile.errors = std::move(r->errors);
          profile.radial = std::move(r->radial);
          profile.count = std::move(r->count);
          return profile;
        }
        auto table = get_or_build_2d(core, key, in.snap.generation);
        if (!table) return std::nullopt;
        Result2d r;
        const auto [series, a] = application(core.lut_2d(), table, in);
        r.radial = table->table.radial_centres();
        r.azimuthal = table->table.azimuthal_centres();
        if (req.reduction) {
          apply_reduction(a, *series, req, r);
          return r;
        }
        if (errors) r.errors.emplace();
        lut::apply_means(a, r.intensity, r.errors);
        if (req.counts) r.count = lut::bin_counts(a, *series);
        return r;
      }, deviation_errors(req));
}

// Bytes of the level-2 cache of one core, where the row sums of a part for
// several frames should stay while the pass streams the table and the images.
std::size_t l2_cache_bytes() {
  static const std::size_t bytes = [] {
    const long n = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (n > 0) return static_cast<std::size_t>(n);
    std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index2/size");
    std::size_t amount = 0;
    char unit = 0;
    if (f >> amount >> unit && amount > 0 && (unit == 'K' || unit == 'M')) {
      return amount * (unit == 'K' ? 1024 : 1024 * 1024);
    }
    return std::size_t{1} << 20;
  }();
  return bytes;
}

// More frames per pass read the table fewer times, but every frame adds a
// stream of image pages and its row sums; beyond a few frames the table's
// share of the traffic is small anyway.
constexpr std::size_t kMostFramesPerPass = 8;

// Frames per table pass: as many as keep the row sums of the largest part in
// three quarters of the level-2 cache, `row_bytes` per row and frame, at
// least one and at most kMostFramesPerPass, rounded down to a power of two.
std::size_t frames_per_pass(const lut::PixelOrderTable& order, std::size_t row_bytes) {
  const std::size_t rows = std::max<std::size_t>(1, lut::largest_part_rows(order));
  const std::size_t k = l2_cache_bytes() * 3 / 4 / (rows * row_bytes);
  // A power of two: the kernels unroll their frame loop for 1, 2, 4 and 8.
  return std::bit_floor(std::clamp<std::size_t>(k, 1, kMostFramesPerPass));
}

// Bytes of row sums per row and frame that a pass keeps for a request: S
// (and V) for means and raw sums.
std::size_t sums_bytes(const Request& req) {
  // The spread keeps seven sums and a flag per row.
  if (req.output == Output::Spread) return 7 * sizeof(double) + 1;
  return (req.errors ? 2 : 1) * sizeof(double);
}

// Serves `images`, all of one shape, under a table method in passes of a few
// frames each, appending the outcomes to `out`.
void run_series(IntegratorCore& core, std::span<const ImageSlice> images, const Request& req,
                std::vector<Outcome>& out) {
  const Lut2dKey key_2d = req.cake ? table_2d_key(core, req) : Lut2dKey{};
  auto served = with_current_geometry<std::vector<Outcome>>(
      core, images.front(), [&](const PassInputs& in) -> std::optional<std::vector<Outcome>> {
        std::vector<Outcome> done;
        done.reserve(images.size());
        // pass(values) for each run of up to k consecutive frames.
        auto in_passes = [&](const lut::PixelOrderTable& order, auto&& pass) {
          const std::size_t k = frames_per_pass(order, sums_bytes(req));
          for (std::size_t i = 0; i < images.size(); i += k) {
            const std::span<const ImageSlice> frames = images.subspan(i, std::min(k, images.size() - i));
            std::vector<lut::Values> values;
            for (const ImageSlice& im : frames) values.push_back(im.values.view());
            pass(values);
          }
        };
        if (req.cake) {
          auto table = get_or_build_2d(core, key_2d, in.snap.generation);
          if (!table) return std::nullopt;
          const auto [series, a] = application(core.lut_2d(), table, in);
          in_passes(*a.order, [&](const std::vector<lut::Values>& values) {
            std::vector<Result2d> r(values.size());
            std::vector<Result2d*> ptrs;
            for (Result2d& x : r) {
              if (req.errors) x.errors.emplace();
              ptrs.push_back(&x);
            }
            lut::apply_means(a, values, std::span<Result2d* const>(ptrs));
            for (Result2d& x : r) {
              x.radial = table->table.radial_centres();
              x.azimuthal = table->table.azimuthal_centres();
              if (req.counts) x.count = lut::bin_counts(a, *series);
              done.emplace_back(std::move(x));
            }
          });
          return done;
        }
        auto table = get_or_build_1d(core, lut_1d_key(core, req.n_radial), in.snap.generation);
        if (!table) return std::nullopt;
        const auto [series, a] = application(core.lut_1d(), table, in);
        in_passes(*a.order, [&](const std::vector<lut::Values>& values) {
          const std::size_t nf = values.size();
          if (req.output == Output::Raw) {
            std::vector<RawResult1d> r(nf);
            std::vector<RawResult1d*> ptrs;
            for (RawResult1d& x : r) ptrs.push_back(&x);
            lut::apply_raw(a, req.errors, values, ptrs);
            for (RawResult1d& x : r) done.emplace_back(std::move(x));
            return;
          }
          std::vector<Result1d> r(nf);
          std::vector<Result1d*> ptrs;
          for (Result1d& x : r) ptrs.push_back(&x);
          if (req.output == Output::Means) {
            for (Result1d& x : r) {
              x.radial = table->table.bin_centres();
              if (req.errors) x.errors.emplace();
              if (req.counts) x.count = lut::bin_counts(a, *series);
            }
            lut::apply_means(a, values, std::span<Result1d* const>(ptrs));
          } else {
            lut::apply_spread(a, values, req.errors, ptrs);
          }
          for (Result1d& x : r) done.emplace_back(std::move(x));
        });
        return done;
      }, deviation_errors(req));
  for (std::size_t i = 0; i < served.size(); ++i) {
    std::visit([&](auto& r) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, RawResult1d>) divide_by_monitor(r, images[i].monitor);
    }, served[i]);
  }
  for (Outcome& o : served) out.push_back(std::move(o));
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
  if (core.range_everywhere && core.radial_range) {
    key.radial_range = KeyRange::of(core.radial_range->first, core.radial_range->second);
  }
  key.n_radial = n_radial;
  key.n_azimuthal = n_azimuthal;
  key.n_ss = core.method.kind == MethodKind::Supersampled ? core.method.n_ss : 0;
  key.unit = core.unit();
  return key;
}

void check_monitor(double monitor) {
  if (!(monitor > 0.0 && std::isfinite(monitor))) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", monitor);
    throw InvalidValue(std::string("monitor must be a positive finite number, not ") + text);
  }
}

void check_request(const Request& req) {
  if (req.counts && req.output != Output::Means) throw InvalidValue("bin counts come with means only");
  if (req.reduction) {
    if (req.output != Output::Means) throw InvalidValue("median and sigma clipping replace the mean only");
    lut::check_reduction(*req.reduction);
  }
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
  check_reduction_method(core, request);
  check_corrections(core, request, std::span<const ImageSlice>(&image, 1));
  if (request.cake) {
    Result2d r = run_2d(core, image, request);
    divide_by_monitor(r, image.monitor);
    return r;
  }
  if (request.output == Output::Raw) return run_raw(core, image, request);
  Result1d r = run_1d(core, image, request);
  divide_by_monitor(r, image.monitor);
  return r;
}

TableRows table_rows(IntegratorCore& core, std::size_t rows, std::size_t cols, const Request& request) {
  check_request(request);
  if (core.method.kind == MethodKind::Histogram) throw InvalidValue("the histogram method has no table");
  const std::vector<double> zeros(rows * cols, 0.0);
  const ImageSlice image{zeros, rows, cols};
  check_image(image);
  const Lut2dKey key_2d = request.cake ? table_2d_key(core, request) : Lut2dKey{};
  return with_current_geometry<TableRows>(core, image, [&](const PassInputs& in) -> std::optional<TableRows> {
    TableRows out;
    if (request.cake) {
      auto table = get_or_build_2d(core, key_2d, in.snap.generation);
      if (!table) return std::nullopt;
      out.rows = lut::rows_of(table->pixel_order);
    } else {
      auto table = get_or_build_1d(core, lut_1d_key(core, request.n_radial), in.snap.generation);
      if (!table) return std::nullopt;
      out.rows = lut::rows_of(table->pixel_order);
    }
    out.correction.assign(in.px.correction, in.px.correction + in.px.n_pixels);
    return out;
  });
}

std::vector<Outcome> integrate_many(IntegratorCore& core, std::span<const ImageSlice> images,
                                    const Request& request) {
  check_request(request);
  for (const ImageSlice& image : images) check_image(image);
  check_corrections(core, request, images);
  std::vector<Outcome> out;
  out.reserve(images.size());
  // The histogram has no table to share: frame by frame (it refuses raw
  // requests as integrate() does). A reduction reads each frame's rows on
  // their own, so it gains nothing from a shared pass either.
  if (core.method.kind == MethodKind::Histogram || request.reduction) {
    for (const ImageSlice& image : images) out.push_back(integrate(core, image, request));
    return out;
  }
  // Runs of consecutive frames of one shape share the geometry and the table;
  // a pass reads frames of one value type.
  for (std::size_t i = 0; i < images.size();) {
    std::size_t j = i + 1;
    while (j < images.size() && images[j].rows == images[i].rows && images[j].cols == images[i].cols &&
           images[j].values.type() == images[i].values.type()) {
      ++j;
    }
    run_series(core, images.subspan(i, j - i), request, out);
    i = j;
  }
  return out;
}

}  // namespace velquist::integration
