#pragma once
// Builders of the lookup tables of the three table methods: counting,
// pixel splitting and supersampling, one- and two-dimensional.
//
// Every builder runs on the data-parallel pool and gives the same table,
// bit for bit, for any number of threads. Within a row, entries are in
// increasing pixel order (two-dimensional pixel-splitting rows may hold several
// pieces of one pixel, kept in the order they were cut).
//
// Errors: InvalidValue for a zero bin count, a zero n_ss, an image without
// pixels or with more pixels than a 32-bit index holds, geometry arrays that
// do not match the shape, and a non-positive azimuthal step
// ("azimuthal_step must be positive").
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "geometry/radial_unit.hpp"
#include "lut/lut.hpp"
#include "poni/poni.hpp"

namespace velquist::lut {

// The geometry of one image shape as the builders read it. Borrowed: the
// arrays must outlive the build (the cache builds under the geometry read lock).
struct PixelGeometry {
  poni::PoniParams poni;      // for corner and sub-pixel positions
  geometry::RadialUnit unit = geometry::RadialUnit::TwoThetaRad;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::span<const double> radial;  // pixel centres, in `unit`, rows·cols values
  // Pixel centres, radians, rows·cols values. Needed by the two-dimensional
  // counting and supersampled builders; the pixel-splitting builders use it
  // when given and otherwise compute the few values they need.
  std::span<const double> chi;
};

// (lo, hi) of the radial axis, in the table's unit.
struct RadialRange {
  double lo = 0.0;
  double hi = 0.0;
};

// The azimuthal axis of a two-dimensional table given by the centre of its
// first bin and the bin width (radians); the width must be positive.
struct AzimuthalAxis {
  double first_centre = 0.0;
  double step = 0.0;
};

// Radial and χ values at every corner of the pixel grid, (rows+1)·(cols+1)
// points, corner (r, c) at index r·(cols+1) + c. Depends only on the PONI
// parameters, the unit and the shape, so it may be computed once per shape
// and handed to several pixel-splitting builds.
struct CornerGeometry {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> radial;
  std::vector<double> chi;
};
CornerGeometry corner_geometry(const PixelGeometry& geo);

// ---- pixel splitting ----

// One-dimensional: each pixel's area in the (radial, χ) plane is shared among
// the radial bins it overlaps; parts outside the axis are dropped. Rows are
// normalised to sum 1. `corners` may be given to skip recomputing them; it must
// belong to `geo`.
Lut1d build_pixel_split_1d(const PixelGeometry& geo, std::size_t n_bins,
                           std::optional<RadialRange> radial_range,
                           const CornerGeometry* corners = nullptr);

// Two-dimensional: area shared among (radial, χ) cells; azimuthal bins are
// periodic, so a pixel on the χ = ±π cut lands in the last and first bins.
// With a radial range the radial axis spans it as in 1-D, and the parts of a
// pixel outside it are dropped (cut exactly at the range's edges).
Lut2d build_pixel_split_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                           std::optional<AzimuthalAxis> azimuthal,
                           const CornerGeometry* corners = nullptr,
                           std::optional<RadialRange> radial_range = std::nullopt);

// A point of the (radial, χ) plane. Left uninitialised by default: the
// clipping keeps buffers of them on the stack in its hot loop.
struct Vertex {
  double x;
  double y;
};

// ---- counting (whole pixels, no weights) ----

// Bins spanning min … max of `positions`; every position lands in exactly one
// row (the largest in the last bin). With a radial range the bins span it
// and positions outside it are left out.
Lut1d build_counting_from_positions(std::span<const double> positions, std::size_t n_bins,
                                    std::optional<RadialRange> radial_range = std::nullopt);

// With a radial range, pixels whose centre lies outside the range are left out.
Lut1d build_counting_1d(const PixelGeometry& geo, std::size_t n_bins,
                        std::optional<RadialRange> radial_range);

// With a radial range, pixels whose centre lies outside the range are left out.
Lut2d build_counting_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                        std::optional<AzimuthalAxis> azimuthal,
                        std::optional<RadialRange> radial_range = std::nullopt);

// ---- supersampled (n_ss × n_ss sub-pixels per pixel) ----

// With a radial range, sub-pixels outside the range are left out.
Lut1d build_supersampled_1d(const PixelGeometry& geo, std::size_t n_bins, std::size_t n_ss,
                            std::optional<RadialRange> radial_range);

// With a radial range, sub-pixels outside the range are left out.
Lut2d build_supersampled_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                            std::size_t n_ss, std::optional<AzimuthalAxis> azimuthal,
                            std::optional<RadialRange> radial_range = std::nullopt);

// Radial axis of a supersampled table without a range: min and max over the
// pixel centres and the outermost ring of sub-pixel centres, max widened by
// three machine epsilons; step = (max' − min) / n_bins.
struct AxisExtent {
  double min = 0.0;
  double max = 0.0;  // already widened
  double step = 0.0;
};
AxisExtent supersampled_extent(const PixelGeometry& geo, std::size_t n_ss, std::size_t n_bins);

}  // namespace velquist::lut
