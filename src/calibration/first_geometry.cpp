/*
 * Turns a frame's picked peaks into a first detector geometry. The peaks are first pulled onto
 * their ring crests by ridge_centred. first_geometry then either runs one named auto-calibration
 * route through from_route, or, for Auto, tries the RANSAC route and then the radial route, and
 * falls back to the arc search in from_arcs when both throw InvalidValue. from_route and from_arcs
 * only copy their route's result fields into a FirstGeometry, and geometry_from_arcs runs the arc
 * search alone on the ridge-centred peaks.
 */
#include "calibration/first_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "calibration/arcs.hpp"
#include "core/error.hpp"

namespace velquist::calibration {

namespace {

FirstGeometry from_route(std::span<const Point> peaks, const std::vector<double>& d_spacings, double wavelength_m,
                         double pixel1, double pixel2, AutoMethod method, const FixFlags& fixed) {
  AutoSettings s;
  s.method = method;
  s.fixed = fixed;
  // Switched off so a route hands back its geometry even when the fit is loose, rather than
  // refusing it.
  s.refuse_beyond_tolerance = false;
  AutoResult r = auto_calibrate(peaks, d_spacings, wavelength_m, pixel1, pixel2, s);
  FirstGeometry out;
  out.poni = r.refined.poni;
  out.route = std::move(r.route);
  out.share_explained = r.share_explained;
  out.kappa = r.kappa;
  out.n_peaks_explained = r.n_peaks_explained;
  return out;
}

std::optional<FirstGeometry> from_arcs(const ImageView& image, std::span<const Point> peaks,
                                       const std::vector<double>& d_spacings, double wavelength_m, double pixel1,
                                       double pixel2, const FixFlags& fixed) {
  const auto arcs = calibrate_from_arcs(image, peaks, d_spacings, wavelength_m, pixel1, pixel2, fixed);
  // No geometry from the arcs gives nothing; n_peaks_explained stays 0 on this route.
  if (!arcs) return std::nullopt;
  FirstGeometry out;
  out.poni = arcs->poni;
  out.route = "arcs";
  out.share_explained = arcs->share_explained;
  out.kappa = arcs->kappa;
  out.n_arcs = arcs->n_arcs;
  return out;
}

}  // namespace

std::vector<Point> ridge_centred(const ImageView& image, std::span<const Point> peaks) {
  // With kRidgeHalfPx = 2 the square is 5 × 5 pixels.
  constexpr auto h = static_cast<std::ptrdiff_t>(kRidgeHalfPx);
  const auto rows = static_cast<std::ptrdiff_t>(image.rows), cols = static_cast<std::ptrdiff_t>(image.cols);
  // The centroid of the square about (r0, c0), or nothing where the square
  // leaves the frame, holds a masked pixel or is flat.
  const auto centroid = [&](std::ptrdiff_t r0, std::ptrdiff_t c0) -> std::optional<Point> {
    // The square must lie wholly inside the frame: with 100 rows, r0 = 97 reaches row 99 and is
    // taken, while r0 = 98 would reach row 100 and is refused.
    if (r0 - h < 0 || c0 - h < 0 || r0 + h >= rows || c0 + h >= cols) return std::nullopt;
    double low = std::numeric_limits<double>::infinity();
    for (std::ptrdiff_t r = r0 - h; r <= r0 + h; ++r) {
      for (std::ptrdiff_t c = c0 - h; c <= c0 + h; ++c) {
        const double v = image.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
        // Any non-finite pixel, not only a masked NaN, refuses the square.
        if (!std::isfinite(v)) return std::nullopt;
        low = std::min(low, v);
      }
    }
    double sw = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::ptrdiff_t r = r0 - h; r <= r0 + h; ++r) {
      for (std::ptrdiff_t c = c0 - h; c <= c0 + h; ++c) {
        // Heights above the square's lowest pixel make every weight non-negative and cancel a flat
        // background, so the lowest pixel weighs nothing.
        const double w = image.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) - low;
        sw += w, s1 += w * static_cast<double>(r), s2 += w * static_cast<double>(c);
      }
    }
    // A flat square sums to 0; the negated test also refuses a NaN sum.
    if (!(sw > 0.0)) return std::nullopt;
    return Point{s1 / sw, s2 / sw};
  };
  std::vector<Point> out(peaks.begin(), peaks.end());
  for (Point& p : out) {
    // Peaks with a non-finite coordinate are copied through unchanged.
    if (!std::isfinite(p.d1) || !std::isfinite(p.d2)) continue;
    // A square centred off the crest sees more of the ring on the crest's
    // side and moves that way: re-centred on its centroid until it stays
    // put, never farther than its half-width from the peak (a neighbouring
    // ring lies beyond).
    Point at = p;
    for (std::size_t round = 0; round < kRidgeRounds; ++round) {
      const auto r0 = static_cast<std::ptrdiff_t>(std::lround(at.d1));
      const auto c0 = static_cast<std::ptrdiff_t>(std::lround(at.d2));
      const std::optional<Point> next = centroid(r0, c0);
      // The distance is measured from the original peak, not the last position: from p = (10, 10),
      // a centroid at (12.5, 10) lies 2.5 px away, beyond the 2 px limit, so the previous position
      // is kept.
      if (!next || std::hypot(next->d1 - p.d1, next->d2 - p.d2) > static_cast<double>(kRidgeHalfPx)) break;
      at = *next;
      // A centroid that rounds to the same pixel would give the same square again, so the search
      // stops.
      if (std::lround(at.d1) == r0 && std::lround(at.d2) == c0) break;
    }
    // The peak takes the last accepted centroid, or stays put when its first square was refused.
    p = at;
  }
  return out;
}

FirstGeometry first_geometry(const ImageView& image, std::span<const Point> picked,
                             const std::vector<double>& d_spacings, double wavelength_m, double pixel1,
                             double pixel2, AutoMethod method, const FixFlags& fixed) {
  const std::vector<Point> peaks = ridge_centred(image, picked);
  // A named route's exceptions reach the caller unchanged.
  if (method != AutoMethod::Auto) return from_route(peaks, d_spacings, wavelength_m, pixel1, pixel2, method, fixed);
  std::optional<FirstGeometry> best;
  std::exception_ptr failure;
  for (const AutoMethod route : {AutoMethod::Ransac, AutoMethod::Radial}) {
    try {
      FirstGeometry r = from_route(peaks, d_spacings, wavelength_m, pixel1, pixel2, route, fixed);
      const bool settled = r.kappa >= kSettledKappa;
      // On equal shares the earlier route stays.
      if (!best || r.kappa > best->kappa) best = std::move(r);
      if (settled) break;
    } catch (const InvalidValue&) {
      failure = std::current_exception();
    }
  }
  if (best) return std::move(*best);
  auto arcs = from_arcs(image, peaks, d_spacings, wavelength_m, pixel1, pixel2, fixed);
  // best is empty only when every route threw, so failure is set here.
  if (!arcs) std::rethrow_exception(failure);
  return std::move(*arcs);
}

std::optional<FirstGeometry> geometry_from_arcs(const ImageView& image, std::span<const Point> picked,
                                                const std::vector<double>& d_spacings, double wavelength_m,
                                                double pixel1, double pixel2, const FixFlags& fixed) {
  return from_arcs(image, ridge_centred(image, picked), d_spacings, wavelength_m, pixel1, pixel2, fixed);
}

}  // namespace velquist::calibration
