// Pixel-splitting tables: each pixel, seen as a quadrilateral in the
// (radial, χ) plane through its four corners, shares its area among the bins
// (1-D) or cells (2-D) it overlaps.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "lut/builders.hpp"
#include "lut/detail/assembly.hpp"
#include "lut/detail/binning.hpp"
#include "lut/detail/clip.hpp"
#include "lut/detail/estimate.hpp"
#include "lut/detail/quad.hpp"

namespace velquist::lut {

using detail::Piece;

CornerGeometry corner_geometry(const PixelGeometry& geo) {
  detail::check_geometry(geo, false);
  CornerGeometry cg;
  cg.rows = geo.rows;
  cg.cols = geo.cols;
  const std::size_t w = geo.cols + 1;
  const std::size_t n = (geo.rows + 1) * w;
  cg.radial.resize(n);
  cg.chi.resize(n);
  // The corner grid row by row: (r, c) for c = 0 … cols, the same values the
  // whole-grid evaluation gives, without materialising the grid coordinates.
  std::vector<double> f2(w);
  for (std::size_t c = 0; c < w; ++c) f2[c] = static_cast<double>(c);
  core::parallel_for_blocks(geo.rows + 1, 1, [&](std::size_t r0, std::size_t r1) {
    std::vector<double> f1(w), tth(w);
    for (std::size_t r = r0; r < r1; ++r) {
      std::fill(f1.begin(), f1.end(), static_cast<double>(r));
      geometry::positions_at(geo.poni, f1.data(), f2.data(), w, tth.data(), cg.chi.data() + r * w);
      geometry::radial_from_2theta(tth.data(), w, geo.unit, geo.poni.wavelength, geo.poni.distance,
                                      cg.radial.data() + r * w);
    }
  });
  return cg;
}

namespace {

using detail::PixelQuad;
using detail::pixel_quad;

// The corners to use: the caller's, or computed here.
const CornerGeometry& corners_for(const PixelGeometry& geo, const CornerGeometry* given,
                                  std::optional<CornerGeometry>& own) {
  if (given) {
    if (given->rows != geo.rows || given->cols != geo.cols ||
        given->radial.size() != (geo.rows + 1) * (geo.cols + 1) ||
        given->chi.size() != given->radial.size()) {
      throw InternalError("corner geometry does not match the image shape");
    }
    return *given;
  }
  own.emplace(corner_geometry(geo));
  return *own;
}

bool corner_undefined(const CornerGeometry& cg, std::size_t j, std::size_t k) {
  const std::size_t w = cg.cols + 1;
  const double* r0 = cg.radial.data() + j * w + k;
  const double* r1 = r0 + w;
  return std::isnan(r0[0] + r0[1] + r1[0] + r1[1]);
}

// The image rows [j0, j1) cut pixel by pixel, in pixel order. A pixel that
// spans very many bins can take milliseconds, so a stop request is looked at
// before every pixel, not only between chunks.
template <class CutPixel>
auto by_pixel(const CornerGeometry& cg, const PixelGeometry& geo, CutPixel& cut_pixel) {
  return [&](std::size_t j0, std::size_t j1, std::vector<Piece>& out) {
    PixelQuad q;
    detail::ClipBuffers buf;
    const detail::CentreChi centre(geo);
    const core::StopFlag* stop = core::current_stop_flag();
    for (std::size_t j = j0; j < j1; ++j) {
      for (std::size_t k = 0; k < geo.cols; ++k) {
        if (core::stop_requested(stop)) throw core::Stopped();
        const std::size_t p = j * geo.cols + k;
        // A pixel reaching where the unit is undefined (a corner at NaN: d at
        // 2θ = 0, r from 2θ = 90°) has no bounded area in it: no piece.
        if (corner_undefined(cg, j, k)) continue;
        pixel_quad(cg, j, k, centre.for_corners(cg, j, k), q);
        cut_pixel(q, p, buf, out);
      }
    }
  };
}

}  // namespace

Lut1d build_pixel_split_1d(const PixelGeometry& geo, std::size_t n_bins,
                           std::optional<RadialRange> radial_range, const CornerGeometry* corners) {
  detail::check_geometry(geo, false);
  detail::check_bins(n_bins);
  std::optional<CornerGeometry> own;
  const CornerGeometry& cg = corners_for(geo, corners, own);

  Lut1d lut;
  double lo, hi;
  if (radial_range) {
    lo = radial_range->lo;
    hi = radial_range->hi;
  } else {
    const histogram::Extent mm = histogram::extent(cg.radial.data(), cg.radial.size());
    lo = mm.min;
    hi = mm.max;
  }
  const double rmin = lo;
  const double step = (hi + detail::kTenEps - lo) / static_cast<double>(n_bins);
  lut.radial_min = rmin;
  lut.radial_step = step;
  const auto n = static_cast<std::int64_t>(n_bins);
  // Refused before anything is cut: a pixel gives at most one piece per bin
  // its corners reach.
  const std::uint64_t pieces = detail::sum_over_pixels(geo.rows, geo.cols, [&](std::size_t j, std::size_t k) {
    const detail::CornerExtent e = detail::corner_radial_extent(cg, j, k);
    return detail::bins_reached(e.min, e.max, rmin, step, n_bins);
  });
  detail::check_table_fits(pieces, detail::weighted_table_bytes(pieces, n_bins));

  // Runs in the hot loop: measure before changing.
  auto cut_pixel = [&](const PixelQuad& q, std::size_t p, detail::ClipBuffers& buf,
                       std::vector<Piece>& out) {
    const auto pix = static_cast<PixelIndex>(p);
    if (q.area == 0.0) {
      // Collinear corners: the whole pixel goes to the bin of its centre.
      const double t = (geo.radial[p] - rmin) / step;
      if (t >= 0.0) {
        const std::int64_t b = detail::saturating_floor(t);
        if (b < n) out.push_back({static_cast<std::uint32_t>(b), pix, 1.0});
      }
      return;
    }
    const std::int64_t b_first = detail::saturating_floor((q.x_min - rmin) / step);
    const std::int64_t b_last = detail::saturating_floor((q.x_max - rmin) / step);
    if (b_last < 0 || b_first >= n) return;
    const std::int64_t b0 = std::max<std::int64_t>(b_first, 0);
    const std::int64_t b1 = std::min<std::int64_t>(b_last, n - 1);
    for (std::int64_t b = b0; b <= b1; ++b) {
      const double x_lo = rmin + static_cast<double>(b) * step;
      const double x_hi = x_lo + step;
      double a;
      if (detail::quad_inside(q.v, x_lo, x_hi, q.y_min, q.y_max)) {
        a = q.area;
      } else {
        const detail::Ring r =
            detail::clip_y(detail::clip_x({q.v, 4, 0}, x_lo, x_hi, buf), q.y_min, q.y_max, buf);
        if (r.n < 3) continue;
        a = detail::shoelace(r);
      }
      if (a != 0.0 && !std::isnan(a)) out.push_back({static_cast<std::uint32_t>(b), pix, std::fabs(a)});
    }
  };
  detail::assemble(geo.rows, geo.cols, n_bins, by_pixel(cg, geo, cut_pixel), lut);
  return lut;
}

Lut2d build_pixel_split_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                           std::optional<AzimuthalAxis> azimuthal, const CornerGeometry* corners,
                           std::optional<RadialRange> radial_range) {
  detail::check_geometry(geo, false);
  detail::check_bins_2d(n_radial, n_azimuthal);
  if (azimuthal) detail::check_azimuthal_step(*azimuthal);
  std::optional<CornerGeometry> own;
  const CornerGeometry& cg = corners_for(geo, corners, own);

  const detail::RangeAxis radial_axis = detail::radial_axis(radial_range, cg.radial, n_radial);
  const double r0 = radial_axis.lo;
  const double dr = radial_axis.step;
  double a0, da;
  if (azimuthal) {
    a0 = azimuthal->first_centre - 0.5 * azimuthal->step;
    da = azimuthal->step;
  } else {
    const histogram::Extent amm = histogram::extent(cg.chi.data(), cg.chi.size());
    a0 = amm.min;
    da = (amm.max + detail::kTenEps - a0) / static_cast<double>(n_azimuthal);
  }

  Lut2d lut;
  lut.n_radial = n_radial;
  lut.n_azimuthal = n_azimuthal;
  lut.radial_min = r0;
  lut.radial_step = dr;
  lut.azimuthal_min = a0;
  lut.azimuthal_step = da;
  const auto nr = static_cast<std::int64_t>(n_radial);
  auto row_of = [&](std::uint64_t r, std::int64_t i) {
    return static_cast<std::uint32_t>(r + n_radial * detail::periodic_bin(i, n_azimuthal));
  };

  // With an explicit axis no wider than the circle, cells outside it hold
  // nothing: the pixel is cut against the axis once for each turn of the
  // circle it may lie on (χ, χ − 2π, χ + 2π), each time only within the
  // axis's own cells. This also bounds the work per pixel by the axis.
  const bool ranged = azimuthal && detail::covers_at_most_circle(da, n_azimuthal);
  const auto na = static_cast<std::int64_t>(n_azimuthal);

  // Refused before anything is cut: a pixel gives at most one piece per cell
  // of its bounding box (per turn of the circle on a ranged axis).
  const std::uint64_t pieces = detail::sum_over_quads(cg, geo, [&](const PixelQuad& q, std::size_t) {
    if (q.area == 0.0) return std::uint64_t{1};
    const std::uint64_t r = detail::bins_reached(q.x_min, q.x_max, r0, dr, n_radial);
    if (r == 0) return std::uint64_t{0};
    std::uint64_t a = 0;
    if (ranged) {
      for (const double shift : detail::kCircleShifts) {
        a += detail::bins_reached(q.y_min, q.y_max, a0 - shift, da, n_azimuthal);
      }
    } else {
      a = detail::span_bins(q.y_min, q.y_max, a0, da);
    }
    return core::saturating_mul(r, a);
  });
  detail::check_table_fits(pieces, detail::weighted_table_bytes(pieces, n_radial * n_azimuthal));

  // Runs in the hot loop: measure before changing.
  // Cuts the pixel into the cells r_first..r_last × i_first..i_last of an
  // azimuthal axis starting at a_start (cells given in the pixel's own χ).
  auto cut_cells = [&](const PixelQuad& q, PixelIndex pix, std::int64_t rb, std::int64_t re,
                       double a_start, std::int64_t i_first, std::int64_t i_last,
                       detail::ClipBuffers& buf, std::vector<Piece>& out) {
    for (std::int64_t r = rb; r <= re; ++r) {
      const double x_lo = r0 + static_cast<double>(r) * dr;
      const double x_hi = x_lo + dr;
      // The radial passes depend on r only: cut them once for every χ cell.
      bool x_clipped = false;
      detail::Ring xs{};
      for (std::int64_t i = i_first;; ++i) {
        const double y_lo = a_start + static_cast<double>(i) * da;
        const double y_hi = y_lo + da;
        double a;
        if (detail::quad_inside(q.v, x_lo, x_hi, y_lo, y_hi)) {
          a = q.area;
        } else {
          if (!x_clipped) {
            xs = detail::clip_x({q.v, 4, 0}, x_lo, x_hi, buf);
            x_clipped = true;
          }
          const detail::Ring cell = detail::clip_y(xs, y_lo, y_hi, buf);
          a = cell.n >= 3 ? detail::shoelace(cell) : 0.0;
        }
        // A NaN area is kept: it makes the cell NaN rather than hiding the pixel.
        if (a != 0.0) out.push_back({row_of(static_cast<std::uint64_t>(r), i), pix, std::fabs(a)});
        if (i == i_last) break;  // also ends a span that reaches the largest index
      }
    }
  };

  const detail::CentreChi centre(geo);
  auto cut_pixel = [&](const PixelQuad& q, std::size_t p, detail::ClipBuffers& buf,
                       std::vector<Piece>& out) {
    const auto pix = static_cast<PixelIndex>(p);
    if (q.area == 0.0) {
      // Over a range, a degenerate pixel whose centre lies outside it is left
      // out, as the 1-D builder does; without one, the axis holds every centre.
      const std::uint64_t r = radial_range ? detail::range_bin(geo.radial[p], r0, dr, n_radial)
                                           : detail::clamped_bin(geo.radial[p], r0, dr, n_radial);
      if (r == detail::kNoBin) return;
      const double chi = centre.exact(p / geo.cols, p % geo.cols);
      if (ranged) {
        const std::uint32_t a = detail::ranged_azimuthal_bin(chi, a0, da, n_azimuthal);
        if (a != detail::kNoBin) out.push_back({row_of(r, a), pix, 1.0});
        return;
      }
      const std::int64_t i = detail::saturating_floor((chi - a0) / da);
      out.push_back({row_of(r, i), pix, 1.0});
      return;
    }
    const std::int64_t r_first = detail::saturating_floor((q.x_min - r0) / dr);
    const std::int64_t r_last = detail::saturating_floor((q.x_max - r0) / dr);
    if (r_last < 0 || r_first >= nr) return;
    const std::int64_t rb = std::max<std::int64_t>(r_first, 0);
    const std::int64_t re = std::min<std::int64_t>(r_last, nr - 1);
    if (ranged) {
      for (const double shift : detail::kCircleShifts) {
        const double a_start = a0 - shift;  // the axis, moved by one turn, in the pixel's χ
        const std::int64_t i_first = detail::saturating_floor((q.y_min - a_start) / da);
        const std::int64_t i_last = detail::saturating_floor((q.y_max - a_start) / da);
        if (i_last < i_first || i_last < 0 || i_first >= na) continue;
        cut_cells(q, pix, rb, re, a_start, std::max<std::int64_t>(i_first, 0),
                  std::min<std::int64_t>(i_last, na - 1), buf, out);
      }
      return;
    }
    const std::int64_t i_first = detail::saturating_floor((q.y_min - a0) / da);
    const std::int64_t i_last = detail::saturating_floor((q.y_max - a0) / da);
    if (i_last < i_first) return;
    cut_cells(q, pix, rb, re, a0, i_first, i_last, buf, out);
  };

  detail::assemble(geo.rows, geo.cols, n_radial * n_azimuthal, by_pixel(cg, geo, cut_pixel), lut);
  return lut;
}

}  // namespace velquist::lut
