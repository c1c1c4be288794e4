#include "calibration/first_geometry.hpp"

#include <exception>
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

}  // namespace

FirstGeometry first_geometry(const ImageView& image, std::span<const Point> peaks,
                             const std::vector<double>& d_spacings, double wavelength_m, double pixel1,
                             double pixel2, AutoMethod method, const FixFlags& fixed) {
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
  auto arcs = geometry_from_arcs(image, peaks, d_spacings, wavelength_m, pixel1, pixel2, fixed);
  if (!arcs) std::rethrow_exception(failure);
  return std::move(*arcs);
}

std::optional<FirstGeometry> geometry_from_arcs(const ImageView& image, std::span<const Point> peaks,
                                                const std::vector<double>& d_spacings, double wavelength_m,
                                                double pixel1, double pixel2, const FixFlags& fixed) {
  const auto arcs = calibrate_from_arcs(image, peaks, d_spacings, wavelength_m, pixel1, pixel2, fixed);
  if (!arcs) return std::nullopt;
  FirstGeometry out;
  out.poni = arcs->poni;
  out.route = "arcs";
  out.share_explained = arcs->share_explained;
  out.kappa = arcs->kappa;
  out.n_arcs = arcs->n_arcs;
  return out;
}

}  // namespace velquist::calibration
