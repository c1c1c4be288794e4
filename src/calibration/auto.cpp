#include "calibration/auto.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>

#include "calibration/inversion.hpp"
#include "calibration/pipeline_errors.hpp"
#include "calibration/radial_bands.hpp"
#include "calibration/ring_identity.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace velquist::calibration {

namespace {

// Ring identification tries anchors up to this position of the usable rings.
constexpr std::size_t kMaxAnchorRing = 8;

struct Inputs {
  std::span<const Point> peaks;
  const std::vector<double>& d;
  double wavelength, pixel1, pixel2;
};

// RANSAC ellipses, then the centre-consistency filter: with three or more
// ellipses, those whose centre lies farther than center_consistency_px from
// the (upper) median centre are dropped with their points.
RingDetection detect_rings_ransac(std::span<const Point> peaks, const AutoSettings& s) {
  RansacResult r = ransac_ellipses(peaks, s.ransac);
  RingDetection d{std::move(r.ellipses), std::move(r.assignments)};
  if (d.ellipses.size() >= 3 && s.center_consistency_px > 0.0) {
    std::vector<double> x, y;
    for (const EllipseFit& e : d.ellipses) {
      x.push_back(e.center.d1);
      y.push_back(e.center.d2);
    }
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    const double m1 = x[x.size() / 2], m2 = y[y.size() / 2];
    const double limit2 = s.center_consistency_px * s.center_consistency_px;
    std::vector<EllipseFit> kept;
    std::vector<std::optional<std::size_t>> renumber(d.ellipses.size());
    for (std::size_t k = 0; k < d.ellipses.size(); ++k) {
      const double a = d.ellipses[k].center.d1 - m1, b = d.ellipses[k].center.d2 - m2;
      if (a * a + b * b <= limit2) {
        renumber[k] = kept.size();
        kept.push_back(d.ellipses[k]);
      }
    }
    for (auto& a : d.assignments) {
      if (a) a = renumber[*a];
    }
    d.ellipses = std::move(kept);
  }
  if (d.ellipses.empty()) throw InvalidValue(kNoEllipsesMessage);
  return d;
}

RefineSettings final_refine_settings(const AutoSettings& s) {
  RefineSettings r;
  r.loss = Loss::huber(s.huber_c);
  r.auto_assign = false;
  r.max_iter = s.max_iter;
  r.tol = s.tol;
  r.fixed = s.fixed;
  return r;
}

// Identification, starting geometry and refinement, shared by the ellipse routes.
AutoResult finish_from_ellipses(const Inputs& in, const RingDetection& rings, const AutoSettings& s) {
  const RingIdResult id = identify_rings(rings.ellipses, in.d, in.wavelength,
                                         RingIdSettings{s.ratio_tolerance, kMaxAnchorRing, s.min_matches});
  if (!id.confident) throw InvalidValue(kNotConfidentMessage);
  const std::optional<Bootstrap> boot =
      bootstrap_geometry(rings.ellipses, id.ring_index, in.d, in.wavelength, in.pixel1, in.pixel2);
  if (!boot) throw InvalidValue(kNotConfidentMessage);

  ControlPoints points;
  for (std::size_t i = 0; i < in.peaks.size(); ++i) {
    const auto& e = rings.assignments[i];
    if (e && *e < id.ring_index.size() && id.ring_index[*e]) {
      points.add(in.peaks[i].d1, in.peaks[i].d2, id.ring_index[*e]);
    }
  }
  if (points.size() == 0) throw InvalidValue(kNotConfidentMessage);

  AutoResult out;
  try {
    out.refined = refine(boot->start, points, in.d, final_refine_settings(s));
  } catch (const InvalidValue& e) {
    throw InvalidValue(std::string(kRefinementFailedPrefix) + e.what());
  }
  out.n_detected_ellipses = rings.ellipses.size();
  out.n_identified_ellipses = id.n_matched;
  out.bootstrap_distance = boot->distance;
  out.bootstrap_center1_m = boot->center1_m;
  out.bootstrap_center2_m = boot->center2_m;
  return out;
}

AutoResult run_grid(const Inputs& in, const AutoSettings& s) {
  GridOutcome g = grid_search(in.peaks, in.d, in.wavelength, in.pixel1, in.pixel2, s.grid,
                              final_refine_settings(s));
  AutoResult out;
  out.refined = std::move(g.result);
  out.n_detected_ellipses = g.n_starts;
  out.n_identified_ellipses = g.peaks_matched;
  out.bootstrap_distance = g.start.distance;
  out.bootstrap_center1_m = g.start.poni1;
  out.bootstrap_center2_m = g.start.poni2;
  return out;
}

AutoResult run_route(AutoMethod m, const Inputs& in, const AutoSettings& s) {
  switch (m) {
    case AutoMethod::Radial: return finish_from_ellipses(in, detect_rings_radial(in.peaks), s);
    case AutoMethod::Ransac: return finish_from_ellipses(in, detect_rings_ransac(in.peaks, s), s);
    case AutoMethod::Grid: return run_grid(in, s);
    case AutoMethod::Auto: break;
  }
  throw InternalError("auto route dispatched to itself");
}

// The three routes side by side; the outcome is combined in the fixed order
// radial, ransac, grid, so it does not depend on scheduling.
AutoResult run_all(const Inputs& in, const AutoSettings& s) {
  constexpr AutoMethod kRoutes[] = {AutoMethod::Radial, AutoMethod::Ransac, AutoMethod::Grid};
  std::optional<AutoResult> results[3];
  std::exception_ptr errors[3];
  const core::StopFlag* stop = core::current_stop_flag();
  auto task = [&](std::size_t i) {
    return [&, i] {
      const core::StopScope scope(stop);  // the routes may run on pool threads
      const AutoSettings own = s;  // each route works on its own copy
      try {
        results[i] = run_route(kRoutes[i], in, own);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
  };
  core::in_pool([&] { oneapi::tbb::parallel_invoke(task(0), task(1), task(2)); });
  core::throw_if_stopped();  // a stopped route is no failure to choose around
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!results[i]) continue;
    if (!best || results[i]->refined.rms_rad < results[*best]->refined.rms_rad) best = i;
  }
  if (!best) std::rethrow_exception(errors[2]);
  return std::move(*results[*best]);
}

}  // namespace

AutoMethod auto_method_from_name(const std::string& lowered) {
  if (lowered == "radial") return AutoMethod::Radial;
  if (lowered == "ransac") return AutoMethod::Ransac;
  if (lowered == "grid") return AutoMethod::Grid;
  if (lowered == "auto") return AutoMethod::Auto;
  throw InvalidValue("unknown method '" + lowered +
                     "'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'");
}

AutoResult auto_calibrate(std::span<const Point> peaks, const std::vector<double>& d_spacings,
                          double wavelength_m, double pixel1, double pixel2,
                          const AutoSettings& settings) {
  const Inputs in{peaks, d_spacings, wavelength_m, pixel1, pixel2};
  if (settings.method == AutoMethod::Auto) return run_all(in, settings);
  return run_route(settings.method, in, settings);
}

}  // namespace velquist::calibration
