// Supersampled tables: every pixel is cut into n_ss × n_ss equal sub-pixels,
// each sub-pixel goes whole to the bin of its centre, and a pixel weighs in a
// bin by the share of the bin's sub-pixels it owns.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "lut/builders.hpp"
#include "lut/detail/assembly.hpp"
#include "lut/detail/binning.hpp"
#include "lut/detail/estimate.hpp"

namespace velquist::lut {

using detail::Piece;

namespace {

// Positions are evaluated in slices no longer than the geometry's own
// parallel grain, so that they run inline in the worker that owns the row.
constexpr std::size_t kSlice = 4096;

// Sub-pixel offset (d + 0.5) / n_ss inside a pixel.
inline double sub_offset(std::size_t d, std::size_t n_ss) {
  return (static_cast<double>(d) + 0.5) / static_cast<double>(n_ss);
}

void check_sub_pixels(const PixelGeometry& geo, std::size_t n_ss) {
  detail::check_n_ss(n_ss);
  // One image row of sub-pixel bins is held at a time: cols·n_ss² values.
  if (n_ss > std::numeric_limits<std::size_t>::max() / 8 / geo.cols / n_ss) {
    throw InvalidValue("n_ss too large");
  }
}

// Radial value (and χ when `chi` is non-null) of the outermost ring of
// sub-pixel centres around the detector.
void border_sub_pixels(const PixelGeometry& geo, std::size_t n_ss, std::vector<double>& radial,
                       std::vector<double>* chi) {
  const double ns = static_cast<double>(n_ss);
  const double half = 0.5 / ns;
  const double rows = static_cast<double>(geo.rows), cols = static_cast<double>(geo.cols);
  std::vector<double> f1, f2;
  const std::size_t nr = geo.rows * n_ss, nc = geo.cols * n_ss;
  f1.reserve(2 * (nr + nc));
  f2.reserve(2 * (nr + nc));
  for (std::size_t i = 0; i < nr; ++i) {
    const double y = (static_cast<double>(i) + 0.5) / ns;
    f1.push_back(y), f2.push_back(half);         // left edge
    f1.push_back(y), f2.push_back(cols - half);  // right edge
  }
  for (std::size_t i = 1; i < nc; ++i) {
    const double x = (static_cast<double>(i) + 0.5) / ns;
    f1.push_back(half), f2.push_back(x);         // top edge
    f1.push_back(rows - half), f2.push_back(x);  // bottom edge
  }
  std::vector<double> tth(f1.size());
  radial.resize(f1.size());
  if (chi) chi->resize(f1.size());
  geometry::positions_at(geo.poni, f1.data(), f2.data(), f1.size(), tth.data(),
                         chi ? chi->data() : nullptr);
  geometry::radial_from_2theta(tth.data(), tth.size(), geo.unit, geo.poni.wavelength, geo.poni.distance,
                                  radial.data());
}

// min … max' over the pixel centres and the border sub-pixels, max' widened
// by three epsilons.
AxisExtent extent_of(std::span<const double> centres, const std::vector<double>& border,
                     std::size_t n_bins) {
  const histogram::Extent c = histogram::extent(centres.data(), centres.size());
  const histogram::Extent b = histogram::extent(border.data(), border.size());
  const histogram::Extent mm{std::min(c.min, b.min), std::max(c.max, b.max)};
  AxisExtent e;
  e.min = mm.min;
  e.max = mm.max + detail::kThreeEps;
  e.step = (e.max - e.min) / static_cast<double>(n_bins);
  return e;
}

// Refuses a table that cannot fit, before any sub-pixel is cut. A pixel
// gives at most one piece per bin its corners reach, and never more than its
// n_ss² sub-pixels; `cells(corners, j, k)` counts the bins (cells) of the
// corner extent of the pixel in row j, column k. Each worker also holds one
// image row of sub-pixel bins and positions while it cuts.
template <class Cells>
void check_supersampled_fits(const PixelGeometry& geo, std::size_t n_ss, std::size_t n_table_rows,
                             Cells&& cells) {
  const CornerGeometry cg = corner_geometry(geo);
  const std::uint64_t sub_pixels = core::saturating_mul(n_ss, n_ss);
  const std::uint64_t pieces = detail::sum_over_pixels(geo.rows, geo.cols, [&](std::size_t j, std::size_t k) {
    const std::uint64_t c = cells(cg, j, k);
    return std::min(sub_pixels, c > 0 ? c : std::uint64_t{1});
  });
  const std::uint64_t row_of_sub_pixels = core::saturating_mul(geo.cols, sub_pixels);
  const std::uint64_t per_worker =
      core::saturating_add(core::saturating_mul(row_of_sub_pixels, 4), core::saturating_mul(geo.cols * n_ss, 32));
  const std::uint64_t bytes = core::saturating_add(detail::weighted_table_bytes(pieces, n_table_rows),
                                                   core::saturating_mul(per_worker, core::pool_num_threads()));
  detail::check_table_fits(pieces, bytes);
}

// Cuts image rows into sub-pixels and emits, per pixel in increasing order,
// one piece (bin, pixel, sub-pixel count) per bin its sub-pixels reach.
// `bin_of(radial, chi)` gives a sub-pixel's table row or kNoBin.
template <class BinOf>
void build_supersampled(const PixelGeometry& geo, std::size_t n_ss, std::size_t n_table_rows,
                        bool needs_chi, BinOf&& bin_of, Csr& table) {
  const std::size_t cols = geo.cols;
  const std::size_t m = cols * n_ss;  // sub-pixels per sub-row
  // Column coordinate of sub-column i = k·n_ss + e: k + (e + 0.5) / n_ss.
  std::vector<double> f2(m);
  for (std::size_t k = 0; k < cols; ++k) {
    for (std::size_t e = 0; e < n_ss; ++e) f2[k * n_ss + e] = static_cast<double>(k) + sub_offset(e, n_ss);
  }
  auto cut = [&](std::size_t j0, std::size_t j1, std::vector<Piece>& out) {
    std::vector<double> f1(std::min(m, kSlice)), tth(m), chi(needs_chi ? m : 0), radial(m);
    std::vector<std::uint32_t> bins(n_ss * m);  // one image row: sub-row d, sub-column i
    std::vector<std::uint32_t> own(n_ss * n_ss);
    for (std::size_t j = j0; j < j1; ++j) {
      for (std::size_t d = 0; d < n_ss; ++d) {
        core::throw_if_stopped();  // with a large n_ss even one image row takes long
        std::fill(f1.begin(), f1.end(), static_cast<double>(j) + sub_offset(d, n_ss));
        for (std::size_t s = 0; s < m; s += kSlice) {
          const std::size_t len = std::min(kSlice, m - s);
          geometry::positions_at(geo.poni, f1.data(), f2.data() + s, len, tth.data() + s,
                                 needs_chi ? chi.data() + s : nullptr);
          geometry::radial_from_2theta(tth.data() + s, len, geo.unit, geo.poni.wavelength, geo.poni.distance,
                                          radial.data() + s);
        }
        std::uint32_t* row_bins = bins.data() + d * m;
        for (std::size_t i = 0; i < m; ++i) row_bins[i] = bin_of(radial[i], needs_chi ? chi[i] : 0.0);
      }
      for (std::size_t k = 0; k < cols; ++k) {
        std::size_t c = 0;
        for (std::size_t d = 0; d < n_ss; ++d) {
          const std::uint32_t* b = bins.data() + d * m + k * n_ss;
          for (std::size_t e = 0; e < n_ss; ++e) own[c++] = b[e];
        }
        std::sort(own.begin(), own.end());
        const auto pix = static_cast<PixelIndex>(j * cols + k);
        for (std::size_t a = 0; a < c;) {
          std::size_t z = a + 1;
          while (z < c && own[z] == own[a]) ++z;
          if (own[a] != detail::kNoBin) out.push_back({own[a], pix, static_cast<double>(z - a)});
          a = z;
        }
      }
    }
  };
  detail::assemble(geo.rows, cols, n_table_rows, cut, table);
}

}  // namespace

AxisExtent supersampled_extent(const PixelGeometry& geo, std::size_t n_ss, std::size_t n_bins) {
  detail::check_geometry(geo, false);
  detail::check_bins(n_bins);
  detail::check_n_ss(n_ss);
  std::vector<double> border;
  border_sub_pixels(geo, n_ss, border, nullptr);
  return extent_of(geo.radial, border, n_bins);
}

Lut1d build_supersampled_1d(const PixelGeometry& geo, std::size_t n_bins, std::size_t n_ss,
                            std::optional<RadialRange> radial_range) {
  detail::check_geometry(geo, false);
  detail::check_bins(n_bins);
  check_sub_pixels(geo, n_ss);
  Lut1d lut;
  if (radial_range) {
    const double lo = radial_range->lo;
    const double step = (radial_range->hi + detail::kTenEps - lo) / static_cast<double>(n_bins);
    lut.radial_min = lo;
    lut.radial_step = step;
    check_supersampled_fits(geo, n_ss, n_bins, [&](const CornerGeometry& cg, std::size_t j, std::size_t k) {
      const detail::CornerExtent e = detail::corner_radial_extent(cg, j, k);
      return detail::bins_reached(e.min, e.max, lo, step, n_bins);
    });
    build_supersampled(geo, n_ss, n_bins, false,
                       [&](double x, double) { return detail::range_bin(x, lo, step, n_bins); }, lut);
  } else {
    const AxisExtent ax = supersampled_extent(geo, n_ss, n_bins);
    lut.radial_min = ax.min;
    lut.radial_step = ax.step;
    check_supersampled_fits(geo, n_ss, n_bins, [&](const CornerGeometry& cg, std::size_t j, std::size_t k) {
      const detail::CornerExtent e = detail::corner_radial_extent(cg, j, k);
      return detail::bins_reached(e.min, e.max, ax.min, ax.step, n_bins);
    });
    build_supersampled(geo, n_ss, n_bins, false, [&](double x, double) {
      // A sub-pixel where the unit is undefined (NaN) belongs to no bin.
      if (std::isnan(x)) return detail::kNoBin;
      return static_cast<std::uint32_t>(detail::clamped_bin(x, ax.min, ax.step, n_bins));
    }, lut);
  }
  return lut;
}

Lut2d build_supersampled_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                            std::size_t n_ss, std::optional<AzimuthalAxis> azimuthal,
                            std::optional<RadialRange> radial_range) {
  detail::check_geometry(geo, true);
  detail::check_bins_2d(n_radial, n_azimuthal);
  check_sub_pixels(geo, n_ss);
  if (azimuthal) detail::check_azimuthal_step(*azimuthal);
  std::vector<double> border_radial, border_chi;
  border_sub_pixels(geo, n_ss, border_radial, &border_chi);
  AxisExtent rad;
  if (radial_range) {
    const detail::RangeAxis ax = detail::range_axis(*radial_range, n_radial);
    rad.min = ax.lo;
    rad.step = ax.step;
  } else {
    rad = extent_of(geo.radial, border_radial, n_radial);
  }
  Lut2d lut;
  lut.n_radial = n_radial;
  lut.n_azimuthal = n_azimuthal;
  lut.radial_min = rad.min;
  lut.radial_step = rad.step;
  // Over a range a sub-pixel outside it belongs to no cell (kNoBin, which no
  // cell number reaches); without one the axis holds every sub-pixel.
  auto radial_bin = [&](double x) -> std::uint64_t {
    if (std::isnan(x)) return detail::kNoBin;  // the unit is undefined there
    return radial_range ? detail::range_bin(x, rad.min, rad.step, n_radial)
                        : detail::clamped_bin(x, rad.min, rad.step, n_radial);
  };
  auto radial_cells = [&](const detail::PixelQuad& q) {
    return std::max<std::uint64_t>(detail::bins_reached(q.x_min, q.x_max, rad.min, rad.step, n_radial), 1);
  };
  // The cells of a pixel's quadrilateral, by `of_quad(q)`.
  auto by_quad = [&](auto&& of_quad) {
    return [&geo, of_quad](const CornerGeometry& cg, std::size_t j, std::size_t k) {
      detail::PixelQuad q;
      detail::pixel_quad(cg, j, k, geo.chi[j * geo.cols + k], q);
      return of_quad(q);
    };
  };
  const std::size_t n_cells = n_radial * n_azimuthal;
  if (azimuthal) {
    const double a0 = azimuthal->first_centre - 0.5 * azimuthal->step;
    const double da = azimuthal->step;
    lut.azimuthal_min = a0;
    lut.azimuthal_step = da;
    const bool ranged = detail::covers_at_most_circle(da, n_azimuthal);
    check_supersampled_fits(geo, n_ss, n_cells, by_quad([&](const detail::PixelQuad& q) {
      std::uint64_t a = 0;
      if (ranged) {
        for (const double shift : detail::kCircleShifts) {
          a += detail::bins_reached(q.y_min, q.y_max, a0 - shift, da, n_azimuthal);
        }
      } else {
        a = std::min<std::uint64_t>(detail::span_bins(q.y_min, q.y_max, a0, da), n_azimuthal);
      }
      return core::saturating_mul(radial_cells(q), a);
    }));
    build_supersampled(geo, n_ss, n_cells, true, [&](double x, double chi) {
      const std::uint32_t a = detail::explicit_azimuthal_bin(chi, a0, da, n_azimuthal);
      const std::uint64_t r = radial_bin(x);
      if (a == detail::kNoBin || r == detail::kNoBin) return detail::kNoBin;
      return static_cast<std::uint32_t>(r + n_radial * a);
    }, lut);
  } else {
    const AxisExtent az = extent_of(geo.chi, border_chi, n_azimuthal);
    lut.azimuthal_min = az.min;
    lut.azimuthal_step = az.step;
    check_supersampled_fits(geo, n_ss, n_cells, by_quad([&](const detail::PixelQuad& q) {
      const std::uint64_t a = std::min<std::uint64_t>(detail::span_bins(q.y_min, q.y_max, az.min, az.step), n_azimuthal);
      return core::saturating_mul(radial_cells(q), std::max<std::uint64_t>(a, 1));
    }));
    build_supersampled(geo, n_ss, n_cells, true, [&](double x, double chi) {
      const std::uint64_t a = detail::saturating_index((chi - az.min) / az.step) % n_azimuthal;
      const std::uint64_t r = radial_bin(x);
      if (r == detail::kNoBin) return detail::kNoBin;
      return static_cast<std::uint32_t>(r + n_radial * a);
    }, lut);
  }
  return lut;
}

}  // namespace velquist::lut
