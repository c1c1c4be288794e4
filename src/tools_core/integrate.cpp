// Integration for the workflow layer: an integrator whose radial range bounds
// every method (cakes and the histogram too), whose results carry per-bin
// counts, and which integrates a list of frames in shared table passes.
//
// The layer owns each integrator and never shares one between threads; the
// object is still safe to call from any thread: integrations share it, a
// mask change waits for them to end.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_handle.hpp"
#include "lut/robust.hpp"
#include "mask/mask.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

using integration::ImageSlice;
using integration::Outcome;
using integration::Request;

// Any real 2-D image, kept alive by the caller while the engine reads it.
// Detector types (float64, float32, uint16, int32, uint32) are read as they
// are: the kernels convert each value to double as they sum, exactly, so a
// frame gives the bits of the same frame converted to float64 without the
// converted copy. Such an array is used in place when it is C-ordered and in
// native byte order, else copied once in its own type; any other real type
// is converted once to float64.
struct Image {
  // Owns the buffer the slice points into, which may be a copy; the slice stays valid only while
  // this array is alive, so an Image must outlive any integration of its slice.
  py::array array;
  // Left default-constructed when the array is not 2-D; image_of rejects that case before the
  // slice can reach the engine.
  ImageSlice slice;
};

template <class T>
using NativeArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Whether `obj` is an array of T (in either byte order); if so it goes into
// `im`, C-ordered in native byte order (copied only when it is not).
template <class T>
bool take_native(const py::handle& obj, Image& im, const char* what) {
  // Lists, scalars and other non-arrays return false here and end up in the float64 conversion in
  // image_of.
  if (!py::isinstance<py::array>(obj)) return false;
  const py::dtype dt = py::reinterpret_borrow<py::array>(obj).dtype();
  const py::dtype want = py::dtype::of<T>();
  // Comparing kind and item size rather than the whole dtype accepts both byte orders, so a
  // big-endian '>u2' array matches uint16 and ensure below copies it into native order.
  if (dt.kind() != want.kind() || dt.itemsize() != want.itemsize()) return false;
  // pybind11's ensure returns the caller's array itself when it is already C-contiguous in native
  // order, and a converted copy otherwise.
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!a) throw py::type_error(std::string(what) + " must be a real 2-D array");
  // A matching type that is not 2-D still returns true with the slice empty, so image_of raises
  // its dimension error instead of trying the other types.
  if (a.ndim() == 2) {
    const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
    im.slice = ImageSlice{{a.data(), rows * cols}, rows, cols};
  }
  im.array = std::move(a);
  return true;
}

// Tries double, float, uint16, int32 and uint32 in that order; any other real type, such as int16,
// goes through one float64 conversion instead.
Image image_of(const py::handle& obj, const char* what) {
  Image im;
  // Each take_native that rejects the dtype returns before touching im, so the next one starts
  // from an empty Image.
  const bool native = take_native<double>(obj, im, what) || take_native<float>(obj, im, what) ||
                      take_native<std::uint16_t>(obj, im, what) || take_native<std::int32_t>(obj, im, what) ||
                      take_native<std::uint32_t>(obj, im, what);
  if (!native) {
    DoubleArray a;
    // As for dark frames, conversion errors are swallowed so that one TypeError message covers
    // every unconvertible input.
    try {
      a = DoubleArray::ensure(obj);
    } catch (const py::error_already_set&) {
      a = DoubleArray();
    }
    if (!a) throw py::type_error(std::string(what) + " must be a real 2-D array");
    if (a.ndim() == 2) {
      const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
      im.slice = ImageSlice{{a.data(), rows * cols}, rows, cols};
    }
    im.array = std::move(a);
  }
  // Checked on the held array for both paths, so a 3-D uint16 stack gets 'must be 2-D, not 3-D'
  // and not a TypeError.
  if (im.array.ndim() != 2) {
    throw py::value_error(std::string(what) + " must be 2-D, not " + std::to_string(im.array.ndim()) + "-D");
  }
  return im;
}

// Wraps an IntegratorHandle built from the PONI dict, plus an optional leased thread arena.
// Configuration changes take mutex_ exclusively and integrations and table builds take it shared,
// each after releasing the GIL.
class LayerIntegrator {
 public:
  LayerIntegrator(const py::dict& poni, const std::string& unit, const std::string& method,
                  std::optional<std::size_t> n_ss, std::optional<double> polarization,
                  std::optional<std::pair<double, double>> radial_range, std::optional<int> threads)
      : handle_(poni_from_dict(poni), settings(unit, method, n_ss, polarization, radial_range)) {
    // The negated comparison also rejects NaN bounds and empty ranges, such as (nan, 1) or (2, 2).
    if (radial_range && !(radial_range->first < radial_range->second)) {
      throw InvalidValue("radial_range must be (low, high) with low < high");
    }
    // Set on the core before the constructor returns, so no integration can run without it.
    handle_.core()->range_everywhere = true;
    // A negative count is clamped to 0 before leasing; with threads None, arena_ stays empty and
    // run and table_rows call the engine directly on the calling thread.
    if (threads) arena_ = core::lease_arena(static_cast<std::size_t>(*threads < 0 ? 0 : *threads));
  }

  // None removes the mask; a non-zero element masks its pixel.
  void set_mask(const py::object& mask) {
    std::shared_ptr<const mask::Mask> m;
    if (!mask.is_none()) {
      // numpy's asarray(...).astype('bool') maps every non-zero value, negative or fractional
      // included, to true before the uint8 view, so [[0, 2.5]] becomes [[0, 1]].
      auto a = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(
          py::module_::import("numpy").attr("asarray")(mask).attr("astype")("bool"));
      if (!a || a.ndim() != 2) throw py::value_error("mask must be a 2-D array");
      const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
      // The bytes are copied into a vector that the Mask is built from, so the numpy array may be
      // dropped after this call.
      m = std::make_shared<const mask::Mask>(
          mask::mask_from_bytes(std::vector<std::uint8_t>(a.data(), a.data() + rows * cols), rows, cols));
    }
    py::gil_scoped_release unlocked;  // integrations on other threads may hold the lock
    // The exclusive lock waits until running integrations drop their shared locks, so none of them
    // sees the mask change partway through.
    std::unique_lock lock(mutex_);
    handle_.core()->mask = std::move(m);
  }

  // The per-pixel corrections, each a 2-D array or None (none): a dark
  // subtracted from every frame, the variance of that dark (added to the
  // Poisson variance), a flat field and a variance array replacing the
  // Poisson variance. Replaces all four at once.
  void set_corrections(const py::object& dark, const py::object& dark_variance, const py::object& flat,
                       const py::object& variance) {
    // All four arrays are converted and checked before the lock is taken, so a bad argument raises
    // without changing any correction already set.
    auto dk = pixel_array(dark, "dark"), dv = pixel_array(dark_variance, "dark_variance");
    auto fl = pixel_array(flat, "flat"), va = pixel_array(variance, "variance");
    py::gil_scoped_release unlocked;
    std::unique_lock lock(mutex_);
    // The four fields are assigned under one exclusive lock, so an integration sees either the old
    // set or the new set, never a mix.
    integration::IntegratorCore& core = *handle_.core();
    core.dark = std::move(dk);
    core.dark_variance = std::move(dv);
    core.flat = std::move(fl);
    core.variance = std::move(va);
  }

  // run uses this to refuse sectors and cakes under the histogram method.
  bool histogram() const { return handle_.core()->method.kind == integration::MethodKind::Histogram; }

  // Defined further down, after the request builders it needs.
  py::dict table_rows(std::pair<std::size_t, std::size_t> shape, std::size_t n_radial,
                      std::optional<std::size_t> n_azimuthal,
                      std::optional<std::pair<double, double>> azimuthal_range);

  // Validates with the GIL held, then hands every image to one engine call with one shared
  // request; images must stay alive for the call because the slices point into their arrays.
  std::vector<Outcome> run(const std::vector<Image>& images, const Request& request, bool sector) {
    if (sector && histogram()) {
      throw InvalidValue("an azimuthal sector needs a table method (counting, pixel_split or supersampled)");
    }
    if (request.cake && histogram()) {
      throw InvalidValue("cakes need a table method (counting, pixel_split or supersampled)");
    }
    std::vector<ImageSlice> slices;
    for (const Image& im : images) slices.push_back(im.slice);
    // Only ImageSlice values, meaning pointers, sizes and monitors, cross into the region without
    // the GIL, so the engine never touches a Python object.
    py::gil_scoped_release unlocked;
    std::shared_lock lock(mutex_);
    // The lambda runs inside the leased arena when there is one and on this thread otherwise; in
    // both cases it runs under the shared lock taken above.
    auto work = [&] { return integration::integrate_many(*handle_.core(), slices, request); };
    return arena_ ? arena_->execute(work) : work();
  }

 private:
  static integration::IntegratorSettings settings(const std::string& unit, const std::string& method,
                                                  std::optional<std::size_t> n_ss, std::optional<double> polarization,
                                                  std::optional<std::pair<double, double>> radial_range) {
    integration::IntegratorSettings s;
    s.unit = unit;
    s.method = method;
    s.n_ss = n_ss;
    s.polarization_factor = polarization;
    s.radial_range = radial_range;
    s.units = geometry::UnitSet::All;
    return s;
  }

  // None gives a null pointer, which leaves that correction off; anything else passes image_of's
  // frame checks and is then copied into an owned PixelArray.
  static std::shared_ptr<const integration::PixelArray> pixel_array(const py::object& obj, const char* name) {
    if (obj.is_none()) return nullptr;
    Image im = image_of(obj, name);  // the checks and messages of frames
    // Corrections are kept in double whatever type they came in: the passes read them beside
    // the frame's own values.
    const DoubleArray d = DoubleArray::ensure(im.array);
    auto a = std::make_shared<integration::PixelArray>();
    // Copying the values means later edits to the caller's array do not reach integrations.
    a->values.assign(d.data(), d.data() + im.slice.rows * im.slice.cols);
    a->rows = im.slice.rows;
    a->cols = im.slice.cols;
    return a;
  }

  integration::IntegratorHandle handle_;
  // Empty unless threads was given; run and table_rows both test it.
  core::ArenaLease arena_;
  // mutable so that integrations, which only read the core, can proceed together.
  std::shared_mutex mutex_;  // shared by integrations, exclusive for a mask change
};

// Keeps the first n values, which is the first azimuthal row of an azimuth-major cake; an empty
// optional passes through. For a sector's one-bin cake with 500 radial bins the vector already
// holds 500 values, so nothing is dropped.
std::optional<std::vector<double>> first_row(std::optional<std::vector<double>>&& v, std::size_t n) {
  if (v) v->resize(n);
  return std::move(v);
}

// An empty optional becomes None, so a result dict always has the key even when the engine
// produced no values for it.
py::object optional_array(std::optional<std::vector<double>>&& v, std::vector<py::ssize_t> shape) {
  if (!v) return py::none();
  return to_array(std::move(*v), std::move(shape));
}

// One outcome as a dict of NumPy arrays; a cake's arrays are
// (n_azimuthal, n_radial), azimuth-major as the engine lays them out.
// `sector`: the outcome is the one-bin cake of a pattern over an azimuthal
// sector, handed back as that pattern.
py::dict result_dict(Outcome&& o, const Request& req, bool sector) {
  py::dict d;
  // Both branches fill the same six keys, using None where an array does not apply, so callers can
  // index any result without checking its kind.
  if (auto* r = std::get_if<integration::Result1d>(&o)) {
    // The bin count comes from the intensity length and is used as the shape of every 1-D array.
    const auto n = static_cast<py::ssize_t>(r->intensity.size());
    d["radial"] = to_array(std::move(r->radial), {n});
    d["azimuthal"] = py::none();
    d["intensity"] = to_array(std::move(r->intensity), {n});
    d["errors"] = optional_array(std::move(r->errors), {n});
    d["count"] = optional_array(std::move(r->count), {n});
    d["kept"] = optional_array(std::move(r->kept), {n});
    return d;
  }
  // Anything that is not a Result1d is read as a Result2d.
  auto& r = std::get<integration::Result2d>(o);
  if (sector) {
    // A pattern over a sector: the one azimuthal row of its cake.
    const std::size_t n = req.n_radial;
    integration::Result1d p;
    p.radial = std::move(r.radial);
    p.intensity = std::move(r.intensity);
    p.intensity.resize(n);
    p.errors = first_row(std::move(r.errors), n);
    p.count = first_row(std::move(r.count), n);
    p.kept = first_row(std::move(r.kept), n);
    Outcome row = std::move(p);
    // Recursing with sector false takes the Result1d branch, so a sector pattern has the same keys
    // and shapes as a full pattern, with azimuthal None.
    return result_dict(std::move(row), req, false);
  }
  // The shape comes from the request rather than the vectors: n_radial 1000 and n_azimuthal 360
  // lay the flat values out as 360 rows of 1000.
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(req.n_azimuthal),
                                          static_cast<py::ssize_t>(req.n_radial)};
  d["radial"] = to_array(std::move(r.radial), {static_cast<py::ssize_t>(req.n_radial)});
  d["azimuthal"] = to_array(std::move(r.azimuthal), {static_cast<py::ssize_t>(req.n_azimuthal)});
  d["intensity"] = to_array(std::move(r.intensity), shape);
  d["errors"] = optional_array(std::move(r.errors), shape);
  d["count"] = optional_array(std::move(r.count), shape);
  d["kept"] = optional_array(std::move(r.kept), shape);
  return d;
}

Request cake_request(std::size_t n_radial, std::size_t n_azimuthal, bool errors,
                     std::optional<std::pair<double, double>> azimuthal_range);

// --- outlier-resistant reductions -------------------------------------------
// How each bin is reduced, by name: "mean" (the engine's mean, no reduction),
// "median" or "sigma_clip" (lut/robust.hpp); names are matched lower-cased.
struct Reduce {
  // These defaults match VELQUIST_REDUCE_ARGS and those of the module's reduction function.
  std::string name = "mean";
  double clip_sigma = 3.0;
  long long clip_iterations = 5;
};

// Validates the clip settings for every name, so 'mean' with clip_iterations -1 still raises. It
// returns nullopt for 'mean', which leaves the engine's ordinary mean in place.
std::optional<lut::Reduction> reduction_of(const Reduce& r) {
  std::string name = r.name;
  // Lower-casing makes 'Median' and 'SIGMA_CLIP' valid; the cast to unsigned char keeps tolower
  // defined for bytes above 127.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Checked before the cast below, where -1 would wrap round to a huge size_t.
  if (r.clip_iterations < 0) {
    throw InvalidValue("clip_iterations must be a non-negative integer, not " + std::to_string(r.clip_iterations));
  }
  lut::Reduction how;
  how.clip_sigma = r.clip_sigma;
  how.clip_iterations = static_cast<std::size_t>(r.clip_iterations);
  // Runs before the name is looked at, so bad clip settings are reported whichever reduction was
  // named.
  lut::check_reduction(how);
  if (name == "mean") return std::nullopt;
  if (name == "median") how.kind = lut::ReduceKind::Median;
  else if (name == "sigma_clip") how.kind = lut::ReduceKind::SigmaClip;
  else throw InvalidValue("Unknown reduction: " + name + " (mean, median or sigma_clip)");
  return how;
}

// Takes the request by value and returns the changed copy, so the builders chain, as in
// reduced(with_model(pattern_request(...))).
Request reduced(Request r, const Reduce& how) {
  r.reduction = reduction_of(how);
  return r;
}

// Gives the four integrate bindings the same three reduction keywords and defaults.
#define VELQUIST_REDUCE_ARGS \
  py::arg("reduce") = "mean", py::arg("clip_sigma") = 3.0, py::arg("clip_iterations") = 5
// ---------------------------------------------------------------------------

// A pattern over an azimuthal sector is a cake of one azimuthal bin spanning
// it: the two-dimensional tables cut pixels exactly at the bin's χ edges (or
// take whole pixels or sub-pixels by their centres, as the method does in 1-D).
Request pattern_request(std::size_t n_points, bool errors,
                        std::optional<std::pair<double, double>> sector = std::nullopt) {
  // A sector turns a pattern into a one-bin cake; cake_request sets counts on that path.
  if (sector) return cake_request(n_points, 1, errors, sector);
  Request r = Request::pattern(n_points, errors);
  // Counts are always requested, so every result carries a count array.
  r.counts = true;
  return r;
}

// "poisson" or "azimuthal" (see integration::ErrorModel).
integration::ErrorModel error_model_of(const std::string& name) {
  // Matched exactly, unlike reduction names, so 'Poisson' raises.
  if (name == "poisson") return integration::ErrorModel::Poisson;
  if (name == "azimuthal") return integration::ErrorModel::Azimuthal;
  throw InvalidValue("Unknown error model: " + name + " (poisson or azimuthal)");
}

Request with_model(Request r, const std::string& error_model) {
  r.error_model = error_model_of(error_model);
  return r;
}

// A given (low, high) pair becomes the engine's AzimuthalRange; None leaves the range empty.
Request cake_request(std::size_t n_radial, std::size_t n_azimuthal, bool errors,
                     std::optional<std::pair<double, double>> azimuthal_range) {
  std::optional<integration::AzimuthalRange> range;
  if (azimuthal_range) range = integration::AzimuthalRange{azimuthal_range->first, azimuthal_range->second};
  Request r = Request::of_cake(n_radial, n_azimuthal, errors, range);
  r.counts = true;
  return r;
}

// Builds the table under the shared lock and in the arena, as run does, then copies it out as
// NumPy arrays.
py::dict LayerIntegrator::table_rows(std::pair<std::size_t, std::size_t> shape, std::size_t n_radial,
                                    std::optional<std::size_t> n_azimuthal,
                                    std::optional<std::pair<double, double>> azimuthal_range) {
  // Errors are not requested, since only the table layout is wanted.
  Request req = n_azimuthal ? cake_request(n_radial, *n_azimuthal, false, azimuthal_range)
                            : pattern_request(n_radial, false, azimuthal_range);
  integration::TableRows t;
  {
    py::gil_scoped_release unlocked;
    std::shared_lock lock(mutex_);
    auto work = [&] { return integration::table_rows(*handle_.core(), shape.first, shape.second, req); };
    t = arena_ ? arena_->execute(work) : work();
  }
  const auto n_entries = static_cast<py::ssize_t>(t.rows.col_idx.size());
  // When the table has no weights, a vector of ones of the entry count is supplied, so weight
  // always has one value per pixel entry.
  std::vector<double> weight = t.rows.has_weights() ? std::move(t.rows.weights) : std::vector<double>(t.rows.col_idx.size(), 1.0);
  py::dict d;
  // row_ptr and pixel are built from the vectors' data and copied into new arrays, while weight
  // and correction are moved through to_array.
  d["row_ptr"] = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(t.rows.row_ptr.size()), t.rows.row_ptr.data());
  d["pixel"] = py::array_t<std::uint32_t>(n_entries, t.rows.col_idx.data());
  d["weight"] = to_array(std::move(weight), {n_entries});
  const auto np = static_cast<py::ssize_t>(t.correction.size());
  d["correction"] = to_array(std::move(t.correction), {np});
  return d;
}

// `monitors`: one per image, or None for none.
py::list many(LayerIntegrator& self, const py::sequence& images, const Request& req, bool sector = false,
              const std::optional<std::vector<double>>& monitors = std::nullopt) {
  // Checked before any image is converted, so a wrong monitor count fails before any conversion
  // work.
  if (monitors && monitors->size() != images.size()) {
    throw InvalidValue("monitors: " + std::to_string(monitors->size()) + " values for " +
                       std::to_string(images.size()) + " images");
  }
  std::vector<Image> held;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Each error names its index, such as 'images[3] must be 2-D, not 3-D'; the temporary name
    // string lives until image_of returns.
    held.push_back(image_of(images[i], ("images[" + std::to_string(i) + "]").c_str()));
    // Without monitors the slice's monitor stays as the ImageSlice was constructed.
    if (monitors) held.back().slice.monitor = (*monitors)[i];
  }
  py::list out;
  // Outcomes are converted one by one, in image order, after run has returned and the GIL is held
  // again.
  for (Outcome& o : self.run(held, req, sector)) out.append(result_dict(std::move(o), req, sector));
  return out;
}

py::dict one(LayerIntegrator& self, const py::handle& image, const Request& req, bool sector = false,
             double monitor = 1.0) {
  std::vector<Image> held;
  held.push_back(image_of(image, "image"));
  held.back().slice.monitor = monitor;
  // One image goes in, so its outcome is the first element.
  return result_dict(std::move(self.run(held, req, sector).front()), req, sector);
}

// A sector (lo, hi) in degrees as radians, moved by whole turns so that lo
// lies in [−180°, 180°): (350, 370) and (−10, 10) are one sector, to the bit.
// The move is exact in degrees (an integer multiple of 360 is subtracted),
// not after the conversion.
std::pair<double, double> sector_radians(double lo, double hi) {
  // Example: (350, 370) gives turns = floor(530 / 360) = 1 and becomes (-10, 10); (-190, -170)
  // gives turns = -1 and becomes (170, 190).
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
    throw InvalidValue("azimuthal_range must be finite (low, high) with low < high");
  }
  if (hi - lo > 360.0) throw InvalidValue("azimuthal_range must not span more than 360 degrees");
  // Computed and subtracted in degrees, where whole multiples of 360 leave equivalent sectors with
  // identical values before the single conversion.
  const double turns = std::floor((lo + 180.0) / 360.0);
  lo -= 360.0 * turns;
  hi -= 360.0 * turns;
  constexpr double kRadPerDeg = 0.017453292519943295;  // π/180
  return {lo * kRadPerDeg, hi * kRadPerDeg};
}

}  // namespace

void register_integration(py::module_& m) {
  // The detector types integrate1d/integrate2d read as they are (image_of).
  m.attr("native_dtypes") = py::make_tuple("float64", "float32", "uint16", "int32", "uint32");
  m.def(
      "reduction",
      [](const std::string& reduce, double clip_sigma, long long clip_iterations) -> std::string {
        // Goes through reduction_of, so validation and messages match those of the integrate
        // methods.
        const auto how = reduction_of({reduce, clip_sigma, clip_iterations});
        if (!how) return "mean";
        return how->kind == lut::ReduceKind::Median ? "median" : "sigma_clip";
      },
      py::arg("reduce"), py::arg("clip_sigma") = 3.0, py::arg("clip_iterations") = 5,
      "The canonical name of a reduction (mean, median or sigma_clip); raises ValueError for an "
      "unknown name, a clip_sigma that is not positive and finite, or a negative clip_iterations.");
  m.def("sector", &sector_radians, py::arg("low"), py::arg("high"),
        "An azimuthal sector (low, high) in degrees as (min, max) in radians, moved by whole turns so "
        "that min lies in [-π, π): sectors that differ by turns give the same bins to the bit. Raises "
        "ValueError unless low < high, both finite, and the sector spans at most 360 degrees.");
  py::class_<LayerIntegrator>(m, "Integrator",
                              "An integrator of the workflow layer: its radial range bounds every method, "
                              "cakes and the histogram included, and every result carries per-bin counts.")
      .def(py::init<const py::dict&, const std::string&, const std::string&, std::optional<std::size_t>,
                    std::optional<double>, std::optional<std::pair<double, double>>, std::optional<int>>(),
           py::arg("poni"), py::kw_only(), py::arg("unit") = "2th_deg", py::arg("method") = "pixel_split",
           py::arg("n_ss") = py::none(), py::arg("polarization") = py::none(),
           py::arg("radial_range") = py::none(), py::arg("threads") = py::none(),
           "poni: the nine PONI parameters as a dict; unit and method by the engine's names; "
           "radial_range (low, high) in `unit`; threads: engine threads per call (None: all).")
      .def("set_mask", &LayerIntegrator::set_mask, py::arg("mask"),
           "Mask the pixels where `mask` is non-zero (a 2-D array), or none with None.")
      .def("set_corrections", &LayerIntegrator::set_corrections, py::kw_only(), py::arg("dark") = py::none(),
           py::arg("dark_variance") = py::none(), py::arg("flat") = py::none(), py::arg("variance") = py::none(),
           "Per-pixel corrections, each a 2-D array of the frames' shape or None (none); replaces all four. "
           "A bin's mean is Σ w·(I − dark) / (Σ w·c·flat · monitor), its variance Σ w²·var / (Σ w·c·flat · "
           "monitor)², with var = max(I, 0) + dark_variance (Poisson), `variance` when given, or the "
           "squared deviation from the bin's mean (error_model='azimuthal'). Pixels whose flat is not "
           "positive and finite are left out like masked ones.")
      .def(
          "integrate1d",
          [](LayerIntegrator& self, const py::handle& image, std::size_t n_points, bool errors,
             std::optional<std::pair<double, double>> azimuthal_range, const std::string& error_model,
             double monitor, const std::string& reduce, double clip_sigma, long long clip_iterations) {
            // The sector flag is set exactly when azimuthal_range was given, which is also when
            // pattern_request built a one-bin cake.
            const Request req = reduced(with_model(pattern_request(n_points, errors, azimuthal_range), error_model),
                                        {reduce, clip_sigma, clip_iterations});
            return one(self, image, req, azimuthal_range.has_value(), monitor);
          },
          py::arg("image"), py::arg("n_points"), py::kw_only(), py::arg("errors") = false,
          py::arg("azimuthal_range") = py::none(), py::arg("error_model") = "poisson", py::arg("monitor") = 1.0,
          VELQUIST_REDUCE_ARGS,
          "A 1-D pattern as a dict of arrays: radial, azimuthal (None), intensity, errors (or None) and "
          "count, the per-bin weight of the unmasked pixels the mean is taken over (0: empty bin). "
          "azimuthal_range: (min, max) in radians, a sector (see sector()); pixel splitting counts a "
          "pixel cut by its edges by the part of its area inside. Not for the histogram method. "
          "error_model: 'poisson' or 'azimuthal' (see set_corrections); monitor: the frame's "
          "normalisation, positive and finite, that means and errors are divided by. "
          "reduce: 'mean', or 'median' (the weighted median of the corrected values I/c, weights w·c) or "
          "'sigma_clip' (the mean after discarding, up to clip_iterations times, the values more than "
          "clip_sigma weighted standard deviations from the bin's mean), table methods only; these add "
          "'kept', the number of pixels (table entries) each bin's value is taken over, and count is "
          "their weight.")
      .def(
          "integrate1d_many",
          [](LayerIntegrator& self, const py::sequence& images, std::size_t n_points, bool errors,
             std::optional<std::pair<double, double>> azimuthal_range, const std::string& error_model,
             const std::optional<std::vector<double>>& monitors, const std::string& reduce, double clip_sigma,
             long long clip_iterations) {
            const Request req = reduced(with_model(pattern_request(n_points, errors, azimuthal_range), error_model),
                                        {reduce, clip_sigma, clip_iterations});
            return many(self, images, req, azimuthal_range.has_value(), monitors);
          },
          py::arg("images"), py::arg("n_points"), py::kw_only(), py::arg("errors") = false,
          py::arg("azimuthal_range") = py::none(), py::arg("error_model") = "poisson",
          py::arg("monitors") = py::none(), VELQUIST_REDUCE_ARGS,
          "integrate1d of every image, in order and in shared table passes; each result is "
          "bit-identical to integrate1d of its image alone. monitors: one per image, or None. Any "
          "failure fails the whole call.")
      .def(
          "integrate2d",
          [](LayerIntegrator& self, const py::handle& image, std::size_t n_radial, std::size_t n_azimuthal,
             bool errors, std::optional<std::pair<double, double>> azimuthal_range, const std::string& error_model,
             double monitor, const std::string& reduce, double clip_sigma, long long clip_iterations) {
            const Request req = reduced(
                with_model(cake_request(n_radial, n_azimuthal, errors, azimuthal_range), error_model),
                {reduce, clip_sigma, clip_iterations});
            // A cake is never a sector pattern, so sector is false here and in integrate2d_many.
            return one(self, image, req, false, monitor);
          },
          py::arg("image"), py::arg("n_radial"), py::arg("n_azimuthal"), py::kw_only(), py::arg("errors") = false,
          py::arg("azimuthal_range") = py::none(), py::arg("error_model") = "poisson", py::arg("monitor") = 1.0,
          VELQUIST_REDUCE_ARGS,
          "A cake as a dict of arrays: radial, azimuthal (radians), and intensity, errors (or None) "
          "and count of shape (n_azimuthal, n_radial). azimuthal_range: (min, max) in radians. "
          "reduce, clip_sigma, clip_iterations: as for integrate1d, per cell.")
      .def(
          "integrate2d_many",
          [](LayerIntegrator& self, const py::sequence& images, std::size_t n_radial, std::size_t n_azimuthal,
             bool errors, std::optional<std::pair<double, double>> azimuthal_range, const std::string& error_model,
             const std::optional<std::vector<double>>& monitors, const std::string& reduce, double clip_sigma,
             long long clip_iterations) {
            const Request req = reduced(
                with_model(cake_request(n_radial, n_azimuthal, errors, azimuthal_range), error_model),
                {reduce, clip_sigma, clip_iterations});
            return many(self, images, req, false, monitors);
          },
          py::arg("images"), py::arg("n_radial"), py::arg("n_azimuthal"), py::kw_only(),
          py::arg("errors") = false, py::arg("azimuthal_range") = py::none(), py::arg("error_model") = "poisson",
          py::arg("monitors") = py::none(), VELQUIST_REDUCE_ARGS,
          "integrate2d of every image, in order and in shared table passes (see integrate1d_many).")
      .def(
          "table_rows",
          [](LayerIntegrator& self, std::pair<std::size_t, std::size_t> shape, std::size_t n_radial,
             std::optional<std::size_t> n_azimuthal, std::optional<std::pair<double, double>> azimuthal_range) {
            return self.table_rows(shape, n_radial, n_azimuthal, azimuthal_range);
          },
          py::arg("shape"), py::arg("n_radial"), py::arg("n_azimuthal") = py::none(), py::kw_only(),
          py::arg("azimuthal_range") = py::none(),
          "The table a pattern (or, with n_azimuthal, a cake) of frames of `shape` is computed from, as a "
          "dict of arrays: row_ptr (bin b holds entries row_ptr[b] … row_ptr[b+1]), pixel (row-major "
          "pixel index of each entry), weight (one per entry; all 1 for the counting method) and "
          "correction (per pixel, the c that divides I). The mask is not applied. azimuthal_range as "
          "for integrate1d (a pattern's sector) or integrate2d. Not for the histogram method.");
}

}  // namespace velquist::tools_core
