#pragma once
// The engine of an integrator: one image and one request in, one pattern out.
//
// A bad request is refused before the geometry is touched; otherwise the
// engine brings the geometry up to date for the image's shape, checks the mask
// against the image, and hands the work to the method: the histogram bins
// directly, the table methods fetch (or build) their table from the cache and
// apply it. Requests may run concurrently on one core from several threads.
//
// The image is a borrowed row-major slice: a NumPy array integrated without
// copying, or a loaded frame.
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "frame/frame.hpp"
#include "integration/integrator_core.hpp"
#include "integration/results.hpp"
#include "lut/robust.hpp"
#include "lut/values.hpp"

namespace velquist::integration {

// Borrowed values of an image in the type they come in (lut/values.hpp): a
// pointer, its type and the number of values.
class ImageValues {
 public:
  ImageValues() = default;
  template <class T>
    requires lut::kValueTypeSupported<T>
  ImageValues(const T* data, std::size_t n) : view_(data), n_(n) {}
  ImageValues(std::span<const double> v) : view_(v.data()), n_(v.size()) {}        // NOLINT
  ImageValues(const std::vector<double>& v) : view_(v.data()), n_(v.size()) {}     // NOLINT

  lut::Values view() const { return view_; }
  lut::ValueType type() const { return view_.type; }
  std::size_t size() const { return n_; }

 private:
  lut::Values view_;
  std::size_t n_ = 0;
};

// A borrowed image: values.size() must equal rows·cols.
struct ImageSlice {
  ImageValues values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  // The frame's normalisation (a beam monitor, a transmission): its means
  // and errors are divided by it. Must be positive and finite; 1: none.
  double monitor = 1.0;
};

inline ImageSlice slice_of(const frame::Image& image) { return {image.values, image.rows, image.cols}; }

// (min, max) azimuths in radians of a 2-D request; the n_azimuthal bins cover
// exactly [min, max].
struct AzimuthalRange {
  double min = 0.0;
  double max = 0.0;
};

// Where the errors of means come from: the Poisson variance of every pixel
// (or the core's variance array, when set), or the spread of the pixels
// about their bin's mean (each entry's variance is its squared deviation
// from what the mean predicts for it).
enum class ErrorModel { Poisson, Azimuthal };

// What a request asks for besides the bins.
enum class Output {
  Means,   // the mean of every bin; with `errors` also its standard error
  Spread,  // 1-D: means and the azimuthal spread of every radial bin; with `errors` also standard errors
  Raw,     // 1-D, table methods only: the per-bin sums before division; with `errors` also their variances
};

// One integration request: a 1-D pattern (n_radial bins, the n_points of the
// Python surface) or a 2-D cake (n_radial × n_azimuthal bins, over
// `azimuthal_range` or the full circle), and the outputs wanted.
struct Request {
  bool cake = false;
  std::size_t n_radial = 0;
  std::size_t n_azimuthal = 0;  // cakes only
  Output output = Output::Means;
  bool errors = false;
  std::optional<AzimuthalRange> azimuthal_range;  // cakes only
  // Means only: every result carries its per-bin count (Result1d::count).
  bool counts = false;
  ErrorModel error_model = ErrorModel::Poisson;  // with `errors`
  // Means only: each bin reduced by an outlier-resistant rule (lut/robust.hpp)
  // instead of the mean; table methods only. The result carries per-bin
  // counts (Σ w of the entries kept) and the number of entries kept.
  std::optional<lut::Reduction> reduction;

  static Request pattern(std::size_t n_points, bool errors, Output output = Output::Means) {
    return Request{false, n_points, 0, output, errors, std::nullopt, false, ErrorModel::Poisson, std::nullopt};
  }
  static Request of_cake(std::size_t n_radial, std::size_t n_azimuthal, bool errors,
                         std::optional<AzimuthalRange> range = std::nullopt) {
    return Request{true, n_radial, n_azimuthal, Output::Means, errors, range, false, ErrorModel::Poisson, std::nullopt};
  }
};

// What the engine hands back for a request: Result1d for patterns (means or
// spread), Result2d for cakes, RawResult1d for raw sums.
using Outcome = std::variant<Result1d, Result2d, RawResult1d>;

// Refuses a request that no image can serve (no bins, an infinite azimuthal
// range), with the message the user sees; integrate() calls it first, a
// caller may call it earlier to refuse before any other work.
void check_request(const Request& request);

// Refuses a monitor that is not a positive finite number (0 would give
// infinite means, a negative one flipped ones); every image is checked, a
// caller with one monitor for many frames may check it before any work.
void check_monitor(double monitor);

// Serves one request on one image. A loaded frame goes in as slice_of(frame).
Outcome integrate(IntegratorCore& core, ImageSlice image, const Request& request);

// Serves one request on several images, in order: outcome i is bit-identical
// to integrate(core, images[i], request). A series shares its table pass
// between frames, so the table is read once for several images instead of
// once per image. Any failure throws for the whole call; a caller that needs
// to know which image failed serves them one by one after that.
std::vector<Outcome> integrate_many(IntegratorCore& core, std::span<const ImageSlice> images,
                                    const Request& request);

// The table a request of a table method uses for images of rows × cols, its
// rows listed in row form (which pixels feed which bin, with what weight),
// and the correction array of that shape: what a bin's value is computed
// from, for inspection and independent checks. The mask is not applied.
struct TableRows {
  lut::Csr rows;
  std::vector<double> correction;
};
TableRows table_rows(IntegratorCore& core, std::size_t rows, std::size_t cols, const Request& request);

// The 2-D table key of a request (exposed for tests of the cache): the
// (min, max) range becomes the first bin's centre and the bin width.
Lut2dKey lut_2d_key(const IntegratorCore& core, std::size_t n_radial, std::size_t n_azimuthal,
                    const std::optional<AzimuthalRange>& range);
Lut1dKey lut_1d_key(const IntegratorCore& core, std::size_t n_points);

}  // namespace velquist::integration
