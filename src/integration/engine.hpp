#pragma once
// The engine operations of an integrator: one image in, one pattern out.
//
// Every operation refuses bad requests before the geometry is touched, brings
// the geometry up to date for the image's shape, checks the mask against the
// image, and hands the work to the method: the histogram bins directly, the
// table methods fetch (or build) their table from the cache and apply it.
// Operations may run concurrently on one core from several threads.
//
// Each exists for a borrowed row-major slice (a NumPy array integrated
// without copying) and, except the raw sums, also for a loaded frame; both
// forms behave the same.
#include <cstddef>
#include <span>

#include "frame/frame.hpp"
#include "integration/integrator_core.hpp"
#include "integration/results.hpp"

namespace velquist::integration {

// A borrowed image: values.size() must equal rows·cols.
struct ImageSlice {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

inline ImageSlice slice_of(const frame::Image& image) { return {image.values, image.rows, image.cols}; }

// (min, max) azimuths in radians of a 2-D request; the n_azimuthal bins cover
// exactly [min, max].
struct AzimuthalRange {
  double min = 0.0;
  double max = 0.0;
};

// ---- one-dimensional ----
Result1d integrate1d(IntegratorCore& core, const frame::Image& image, std::size_t n_points);
Result1d integrate1d_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_points);
Result1d integrate1d_with_errors(IntegratorCore& core, const frame::Image& image, std::size_t n_points);
Result1d integrate1d_with_errors_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_points);
// Means, azimuthal spread and (with `errors`) standard errors per radial bin.
Result1d integrate1d_spread_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_points,
                                       bool errors);

// ---- two-dimensional ----
Result2d integrate2d(IntegratorCore& core, const frame::Image& image, std::size_t n_radial,
                     std::size_t n_azimuthal);
Result2d integrate2d_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_radial,
                                std::size_t n_azimuthal);
Result2d integrate2d_with_errors(IntegratorCore& core, const frame::Image& image, std::size_t n_radial,
                                 std::size_t n_azimuthal);
Result2d integrate2d_with_errors_from_slice(IntegratorCore& core, ImageSlice image,
                                            std::size_t n_radial, std::size_t n_azimuthal);
Result2d integrate2d_range(IntegratorCore& core, const frame::Image& image, std::size_t n_radial,
                           std::size_t n_azimuthal, AzimuthalRange range);
Result2d integrate2d_range_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_radial,
                                      std::size_t n_azimuthal, AzimuthalRange range);
Result2d integrate2d_range_with_errors(IntegratorCore& core, const frame::Image& image,
                                       std::size_t n_radial, std::size_t n_azimuthal,
                                       AzimuthalRange range);
Result2d integrate2d_range_with_errors_from_slice(IntegratorCore& core, ImageSlice image,
                                                  std::size_t n_radial, std::size_t n_azimuthal,
                                                  AzimuthalRange range);

// ---- raw sums, for merging several detectors (table methods only) ----
RawResult1d integrate1d_raw_from_slice(IntegratorCore& core, ImageSlice image, std::size_t n_points);
RawResult1d integrate1d_raw_with_variance_from_slice(IntegratorCore& core, ImageSlice image,
                                                     std::size_t n_points);

// The 2-D table key of a request (exposed for tests of the cache): the
// (min, max) range becomes the first bin's centre and the bin width.
Lut2dKey lut_2d_key(const IntegratorCore& core, std::size_t n_radial, std::size_t n_azimuthal,
                    const std::optional<AzimuthalRange>& range);
Lut1dKey lut_1d_key(const IntegratorCore& core, std::size_t n_points);

}  // namespace velquist::integration
