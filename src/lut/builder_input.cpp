// Inputs of the table builders: the checks every builder makes before it
// allocates anything.
#include <limits>

#include "core/error.hpp"
#include "lut/builders.hpp"
#include "lut/detail/binning.hpp"

namespace velquist::lut {

namespace detail {

void check_geometry(const PixelGeometry& geo, bool needs_chi) {
  if (geo.rows == 0 || geo.cols == 0) {
    throw InvalidValue("cannot build a lookup table for an image without pixels");
  }
  // Pixel indices are 32-bit (see lut.hpp).
  if (geo.cols > std::numeric_limits<PixelIndex>::max() / geo.rows) {
    throw InvalidValue("image too large for a lookup table: more than 4294967295 pixels");
  }
  const std::size_t n = geo.rows * geo.cols;
  // chi is checked only when the builder needs it; pixel-splitting builds may pass an empty span.
  if (geo.radial.size() != n || (needs_chi && geo.chi.size() != n)) {
    throw InternalError("geometry arrays do not match the image shape");
  }
}

void check_bins(std::size_t n_bins) {
  if (n_bins == 0) throw InvalidValue("number of bins must be positive");
  if (n_bins > kMaxTableRows) throw InvalidValue("too many bins for a lookup table");
}

void check_bins_2d(std::size_t n_radial, std::size_t n_azimuthal) {
  if (n_radial == 0 || n_azimuthal == 0) throw InvalidValue("number of bins must be positive");
  // The same division test bounds n_radial · n_azimuthal by kMaxTableRows without forming the
  // product.
  if (n_azimuthal > kMaxTableRows / n_radial) throw InvalidValue("too many bins for a lookup table");
}

void check_n_ss(std::size_t n_ss) {
  if (n_ss == 0) throw InvalidValue("n_ss must be positive");
}

void check_azimuthal_step(const AzimuthalAxis& axis) {
  // Written as !(step > 0) so that a NaN step, for which every comparison is false, is refused
  // too.
  if (!(axis.step > 0.0)) throw InvalidValue("azimuthal_step must be positive");
}

}  // namespace detail
}  // namespace velquist::lut
