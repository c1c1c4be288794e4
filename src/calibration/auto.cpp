#include "calibration/auto.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>

#include "calibration/calibrant.hpp"
#include "calibration/consensus.hpp"
#include "calibration/inversion.hpp"
#include "calibration/pipeline_errors.hpp"
#include "calibration/radial_bands.hpp"
#include "calibration/ring_identity.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace velquist::calibration {

namespace {

// Any usable ring may anchor a labelling: with the PONI off the detector the
// smallest clean ellipse can be ring 15.
constexpr std::size_t kAnyAnchorRing = std::numeric_limits<std::size_t>::max();
// Upper bound of the raised RANSAC ellipse cap of the 'ransac' route.
constexpr std::size_t kMaxRansacEllipses = 48;

struct Inputs {
  std::span<const Point> peaks;
  const std::vector<double>& d;
  double wavelength, pixel1, pixel2;
};

// RANSAC ellipses, then the centre-consistency filter: with three or more
// ellipses, those whose centre lies farther than center_consistency_px from
// the (upper) median centre are dropped with their points.
RingDetection detect_rings_ransac(std::span<const Point> peaks, const AutoSettings& s,
                                  const std::vector<double>& d_spacings, double wavelength) {
  // The cap must not be what loses rings: a frame can show every ring of
  // the calibrant below 90°, more than the default dozen.
  RansacSettings rs = s.ransac;
  std::size_t with_angle = 0;
  for (double dk : d_spacings) with_angle += ring_two_theta(wavelength, dk).has_value() ? 1 : 0;
  rs.max_ellipses = std::max(rs.max_ellipses, std::min(with_angle, kMaxRansacEllipses));
  RansacResult r = ransac_ellipses(peaks, rs);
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

// Identification hypotheses tried per ellipse route, most matches first.
constexpr std::size_t kMaxHypotheses = 6;
// Peaks on which the hypotheses are compared (every k-th of the list): a
// few hundred tell a right identification from a wrong one, and the final
// stages refine the winner on every peak. The screen is most of a refusing
// route's cost.
constexpr std::size_t kScreenPeaks = 600;
// Iteration cap of the screening refinements: they only have to come close
// enough for the final stages to take over (a right start is there within a
// few iterations; a wrong one would spend the whole cap).
constexpr std::size_t kScreenIterations = 20;
constexpr double kScreenStagesPx[] = {8.0, 4.0};
constexpr double kFinalStagesPx[] = {4.0, kExplainPx};

// Every k-th control point, so that at most max_count remain.
ControlPoints thinned(const ControlPoints& p, std::size_t max_count) {
  if (p.size() <= max_count) return p;
  const std::size_t step = (p.size() + max_count - 1) / max_count;
  ControlPoints out;
  for (std::size_t i = 0; i < p.size(); i += step) out.add(p.d1[i], p.d2[i], p.ring[i]);
  return out;
}

// One refined geometry with how well it explains the screening peaks.
struct Scored {
  CalibrationResult result;
  Explained explained;
  std::size_t hypothesis = 0;
  Bootstrap boot;
};

// True when `a` explains the peaks better than `b`: a larger share beyond
// chance, or on an equal one the smaller residual.
bool better(const Explained& a, const Explained& b) {
  if (a.kappa != b.kappa) return a.kappa > b.kappa;
  return a.rms_rad < b.rms_rad;
}

// A refusal of a geometry that was found but is not trusted: the message
// names the best candidate, and the chance-corrected share lets the 'auto'
// route report the better of two such refusals.
class Refused : public InvalidValue {
 public:
  Refused(const std::string& what, double kappa) : InvalidValue(what), kappa(kappa) {}
  double kappa;
};

std::string describe_candidate(const poni::PoniParams& g, const Explained& ex) {
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  char buf[260];
  std::snprintf(buf, sizeof buf,
                "; best candidate: distance %.6f m, poni1 %.6f m, poni2 %.6f m, rot1 %.4f deg, rot2 %.4f deg, "
                "explaining %.1f %% of %zu peaks",
                g.distance, g.poni1, g.poni2, g.rot1 * kDeg, g.rot2 * kDeg, 100.0 * ex.share, ex.n_total);
  return buf;
}

// The winning geometry refined on every peak; throws the not-confident
// failure, saying why and naming the geometry, when too few peaks lie on its
// rings or the peaks do not pin it down to its tolerance.
AutoResult finish_on_all_peaks(const Inputs& in, const poni::PoniParams& start, const AutoSettings& s) {
  RefineSettings rs = final_refine_settings(s);
  auto final = grow_and_refine(start, in.peaks, in.d, rs, kFinalStagesPx);
  if (!final) throw InvalidValue(kNotConfidentMessage);
  const RingTable table = ring_table(in.d, in.wavelength);
  // Rings wider than the default tolerance: the last stage takes in every
  // peak of their measured width, not only their cores.
  const double width_px = explain_tolerance_px(final->poni, in.peaks, table);
  if (width_px > kExplainPx) {
    const double wide[] = {width_px};
    if (auto r = grow_and_refine(final->poni, in.peaks, in.d, rs, wide)) final = std::move(r);
  }
  // Judged with the tolerance of the rings' measured width at the final
  // geometry; the screening compares candidates at the default one, which
  // ranks them alike and does not let a rough start's spread pass for width.
  const Explained ex = explained_by(final->poni, in.peaks, table, isolated_peaks(in.peaks),
                                    explain_tolerance_px(final->poni, in.peaks, table));
  const std::string candidate = describe_candidate(final->poni, ex);
  if (ex.share < kMinShareExplained) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  ": the best geometry explains only %.1f %% of the peaks within %.1f px of its rings (at least %.0f "
                  "%% needed)",
                  100.0 * ex.share, ex.tolerance_px, 100.0 * kMinShareExplained);
    throw Refused(std::string(kNotConfidentMessage) + buf + candidate, ex.kappa);
  }
  if (ex.kappa < kMinKappa) {
    char buf[260];
    std::snprintf(buf, sizeof buf,
                  ": the best geometry explains %.1f %% of the peaks within %.1f px of its rings, where %.1f %% "
                  "would lie there by chance alone and about %.1f %% look like noise",
                  100.0 * ex.share, ex.tolerance_px, 100.0 * ex.chance, 100.0 * ex.noise_share);
    throw Refused(std::string(kNotConfidentMessage) + buf + candidate, ex.kappa);
  }
  Uncertainty u = fit_uncertainty(final->poni, in.peaks, in.d, s.fixed);
  const auto why = beyond_tolerance(final->poni, u, s.fixed);
  if (why && s.refuse_beyond_tolerance) {
    throw Refused(std::string(kNotConfidentMessage) + ": " + *why + candidate, ex.kappa);
  }
  AutoResult out;
  if (why) out.beyond_tolerance = *why;
  out.refined = *final;
  out.n_peaks_explained = ex.n_explained;
  out.share_explained = ex.share;
  out.kappa = ex.kappa;
  out.uncertainty = std::move(u);
  return out;
}

// Starts from single ellipses. Under a strong tilt the ring sizes no longer
// keep the ratios of a perpendicular detector (a ring 35° out can be 20 %
// larger than D·tan 2θ says), so no labelling of several ellipses holds;
// but one well-supported ellipse taken for the right ring already gives the
// whole geometry by its tilt-aware inversion. Each of the best-supported
// ellipses is taken for every ring in turn; the starts explaining most
// screening peaks go on to be grown like the labelled ones.
constexpr std::size_t kSingleEllipse = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kSingleEllipses = 4;
constexpr std::size_t kSingleStartsKept = 6;
// Wider first than the labelled starts: one ellipse's inversion puts the
// far rings farther off.
constexpr double kSingleStagesPx[] = {16.0, 8.0, 4.0};

std::vector<Bootstrap> single_ellipse_candidates(const Inputs& in, const RingDetection& rings,
                                                 std::span<const Point> screen, const RingTable& table) {
  std::vector<std::size_t> support(rings.ellipses.size(), 0);
  for (const auto& a : rings.assignments) {
    if (a && *a < support.size()) ++support[*a];
  }
  std::vector<std::size_t> order(support.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return support[a] > support[b]; });
  order.resize(std::min(order.size(), kSingleEllipses));
  std::vector<Bootstrap> starts;
  for (const std::size_t e : order) {
    for (std::size_t k = 0; k < table.tth.size(); ++k) {
      for (Bootstrap& b : single_ellipse_starts(rings.ellipses[e], table.tth[k], in.wavelength, in.pixel1, in.pixel2)) {
        if (physically_plausible(b.start)) starts.push_back(std::move(b));
      }
    }
  }
  std::vector<Explained> ex(starts.size());
  core::parallel_for_blocks(starts.size(), 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) ex[i] = explained_by(starts[i].start, screen, table);
  });
  std::vector<std::size_t> rank(starts.size());
  std::iota(rank.begin(), rank.end(), 0);
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return better(ex[a], ex[b]); });
  std::vector<Bootstrap> out;
  for (std::size_t i = 0; i < rank.size() && out.size() < kSingleStartsKept; ++i) out.push_back(starts[rank[i]]);
  return out;
}

// Identification, starting geometry and refinement, shared by the ellipse
// routes. Several identification hypotheses and starts are refined on a
// thinned peak set; the one explaining most peaks is then refined on all.
AutoResult finish_from_ellipses(const Inputs& in, const RingDetection& rings, const AutoSettings& s) {
  const RingIdSettings ids{s.ratio_tolerance, kAnyAnchorRing, s.min_matches};
  const std::vector<RingIdResult> hyps = ring_hypotheses(rings.ellipses, in.d, in.wavelength, ids, kMaxHypotheses);

  struct Task {
    std::size_t hypothesis;  // kSingleEllipse for a start from one ellipse
    Bootstrap boot;
  };
  std::vector<Task> tasks;
  for (std::size_t h = 0; h < hyps.size(); ++h) {
    for (Bootstrap& b : bootstrap_starts(rings.ellipses, hyps[h].ring_index, in.d, in.wavelength, in.pixel1,
                                         in.pixel2)) {
      tasks.push_back({h, std::move(b)});
    }
  }
  const std::vector<Point> screen = thin_peaks(in.peaks, kScreenPeaks);
  const RingTable table = ring_table(in.d, in.wavelength);
  for (Bootstrap& b : single_ellipse_candidates(in, rings, screen, table)) tasks.push_back({kSingleEllipse, std::move(b)});
  if (tasks.empty()) throw InvalidValue(kNotConfidentMessage);

  RefineSettings screening = final_refine_settings(s);
  screening.max_iter = std::min(s.max_iter, kScreenIterations);
  std::vector<std::optional<Scored>> scored(tasks.size());
  std::vector<std::string> errors(tasks.size());
  core::parallel_for_blocks(tasks.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      if (tasks[t].hypothesis == kSingleEllipse) {
        auto grown = grow_and_refine(tasks[t].boot.start, screen, in.d, screening, kSingleStagesPx);
        if (!grown) continue;
        Scored sc{std::move(*grown), {}, kSingleEllipse, tasks[t].boot};
        sc.explained = explained_by(sc.result.poni, screen, table);
        scored[t] = std::move(sc);
        continue;
      }
      const RingIdResult& id = hyps[tasks[t].hypothesis];
      ControlPoints points;
      for (std::size_t i = 0; i < in.peaks.size(); ++i) {
        const auto& a = rings.assignments[i];
        if (a && *a < id.ring_index.size() && id.ring_index[*a]) {
          points.add(in.peaks[i].d1, in.peaks[i].d2, id.ring_index[*a]);
        }
      }
      if (points.size() == 0) continue;
      points = thinned(points, kScreenPeaks);
      CalibrationResult r;
      try {
        r = refine(tasks[t].boot.start, points, in.d, screening);
      } catch (const InvalidValue& err) {
        errors[t] = err.what();
        continue;
      }
      // A start that the ellipse points pull out of the physical range is
      // still worth growing from as it was.
      const poni::PoniParams& from = physically_plausible(r.poni) ? r.poni : tasks[t].boot.start;
      auto grown = grow_and_refine(from, screen, in.d, screening, kScreenStagesPx);
      if (!grown) continue;
      Scored sc{std::move(*grown), {}, tasks[t].hypothesis, tasks[t].boot};
      sc.explained = explained_by(sc.result.poni, screen, table);
      scored[t] = std::move(sc);
    }
  });

  std::optional<std::size_t> best;
  for (std::size_t t = 0; t < scored.size(); ++t) {
    if (scored[t] && (!best || better(scored[t]->explained, scored[*best]->explained))) best = t;
  }
  if (!best) {
    for (const std::string& e : errors) {
      if (!e.empty()) throw InvalidValue(std::string(kRefinementFailedPrefix) + e);
    }
    throw InvalidValue(kNotConfidentMessage);
  }
  const Scored& win = *scored[*best];
  AutoResult out = finish_on_all_peaks(in, win.result.poni, s);
  out.n_detected_ellipses = rings.ellipses.size();
  out.n_identified_ellipses = win.hypothesis == kSingleEllipse ? 1 : hyps[win.hypothesis].n_matched;
  out.bootstrap_distance = win.boot.distance;
  out.bootstrap_center1_m = win.boot.center1_m;
  out.bootstrap_center2_m = win.boot.center2_m;
  return out;
}

// Grid starts are a coarse lattice (distance steps ~20 % apart, tilts 10°):
// too far for refinement to converge from. Each start is first narrowed on a
// finer local lattice (distance in 2 % steps, a third of the coarse tilt and
// PONI steps) scored with a quarter of the tolerance, then grown like the
// ellipse routes' hypotheses; the start explaining most peaks wins.
AutoResult run_grid(const Inputs& in, const AutoSettings& s) {
  const GridSettings& gs = s.grid;
  const std::vector<ScoredCandidate> starts = grid_starts(in.peaks, in.d, in.wavelength, in.pixel1, in.pixel2, gs);
  std::vector<double> ring_tth;
  for (std::size_t k = 0; k < std::min(gs.max_ring_index, in.d.size()); ++k) {
    if (auto a = ring_two_theta(in.wavelength, in.d[k])) ring_tth.push_back(*a);
  }
  const std::vector<Point> scoring = scoring_peaks(in.peaks, gs.max_peaks);
  const double rot_step = gs.rot_steps > 1 ? 2.0 * gs.rot_max_deg * (3.14159265358979323846 / 180.0) /
                                                 static_cast<double>(gs.rot_steps - 1)
                                           : 0.0;
  const double poni_step = gs.poni_steps > 1 ? 2.0 * gs.poni_search_radius_px / static_cast<double>(gs.poni_steps - 1) : 0.0;
  constexpr int kDistanceHalfSteps = 12;
  constexpr double kDistanceRatio = 1.02;
  const double thirds[] = {-1.0 / 3.0, 0.0, 1.0 / 3.0};

  const std::vector<Point> screen = thin_peaks(in.peaks, kScreenPeaks);
  const RingTable table = ring_table(in.d, in.wavelength);
  RefineSettings screening = final_refine_settings(s);
  screening.max_iter = std::min(s.max_iter, kScreenIterations);
  constexpr double kGridStagesPx[] = {24.0, 8.0, 4.0};
  std::vector<std::optional<Scored>> scored(starts.size());
  for (std::size_t t = 0; t < starts.size(); ++t) {
    const GridCandidate& c = starts[t].candidate;
    std::vector<GridCandidate> fine;
    for (int k = -kDistanceHalfSteps; k <= kDistanceHalfSteps; ++k) {
      for (double a : thirds) {
        for (double b : thirds) {
          for (double u : thirds) {
            for (double v : thirds) {
              fine.push_back({c.distance * std::pow(kDistanceRatio, k), c.poni1 + u * poni_step * in.pixel1,
                              c.poni2 + v * poni_step * in.pixel2, c.rot1 + a * rot_step, c.rot2 + b * rot_step});
            }
          }
        }
      }
    }
    std::vector<ScoredCandidate> fs =
        score_candidates(fine, scoring, ring_tth, in.pixel1, in.pixel2, gs.tolerance_rad / 4.0);
    const ScoredCandidate* pick = &fs.front();
    for (const ScoredCandidate& f : fs) {
      if (f.rings_hit > pick->rings_hit || (f.rings_hit == pick->rings_hit && f.peaks_matched > pick->peaks_matched)) {
        pick = &f;
      }
    }
    poni::PoniParams g;
    g.pixel1 = in.pixel1;
    g.pixel2 = in.pixel2;
    g.wavelength = in.wavelength;
    g.distance = pick->candidate.distance;
    g.poni1 = pick->candidate.poni1;
    g.poni2 = pick->candidate.poni2;
    g.rot1 = pick->candidate.rot1;
    g.rot2 = pick->candidate.rot2;
    auto grown = grow_and_refine(g, screen, in.d, screening, kGridStagesPx);
    if (!grown) continue;
    Scored sc{std::move(*grown), {}, t, {}};
    sc.explained = explained_by(sc.result.poni, screen, table);
    scored[t] = std::move(sc);
  }
  std::optional<std::size_t> best;
  for (std::size_t t = 0; t < scored.size(); ++t) {
    if (scored[t] && (!best || better(scored[t]->explained, scored[*best]->explained))) best = t;
  }
  if (!best) throw InvalidValue(kNotConfidentMessage);
  AutoResult out = finish_on_all_peaks(in, scored[*best]->result.poni, s);
  out.n_detected_ellipses = starts.size();
  out.n_identified_ellipses = starts[*best].peaks_matched;
  out.bootstrap_distance = starts[*best].candidate.distance;
  out.bootstrap_center1_m = starts[*best].candidate.poni1;
  out.bootstrap_center2_m = starts[*best].candidate.poni2;
  return out;
}

AutoResult run_route(AutoMethod m, const Inputs& in, const AutoSettings& s) {
  AutoResult out;
  switch (m) {
    case AutoMethod::Radial:
      out = finish_from_ellipses(in, detect_rings_radial(in.peaks), s);
      out.route = "radial";
      return out;
    case AutoMethod::Ransac:
      out = finish_from_ellipses(in, detect_rings_ransac(in.peaks, s, in.d, in.wavelength), s);
      out.route = "ransac";
      return out;
    case AutoMethod::Grid:
      out = run_grid(in, s);
      out.route = "grid";
      return out;
    case AutoMethod::Auto: break;
  }
  throw InternalError("auto route dispatched to itself");
}

// The ellipse routes side by side, compared on the same peaks: the larger
// share explained wins, and on an equal share the smaller residual over the
// peaks both explain (radial first on full ties). The grid search is not
// tried when both refuse: on the frames where they fail it found no
// geometry they missed, and cost more than both together. When both refuse,
// the refusal naming the better candidate is reported (else the RANSAC
// route's). The outcome does not depend on scheduling.
AutoResult run_all(const Inputs& in, const AutoSettings& s) {
  constexpr AutoMethod kRoutes[] = {AutoMethod::Radial, AutoMethod::Ransac};
  std::optional<AutoResult> results[2];
  std::exception_ptr errors[2];
  double refused_kappa[2] = {-1.0, -1.0};
  const core::StopFlag* stop = core::current_stop_flag();
  auto task = [&](std::size_t i) {
    return [&, i] {
      const core::StopScope scope(stop);  // the routes may run on pool threads
      const AutoSettings own = s;  // each route works on its own copy
      try {
        results[i] = run_route(kRoutes[i], in, own);
      } catch (const Refused& r) {
        refused_kappa[i] = r.kappa;
        errors[i] = std::current_exception();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
  };
  core::in_pool([&] { oneapi::tbb::parallel_invoke(task(0), task(1)); });
  core::throw_if_stopped();  // a stopped route is no failure to choose around
  if (results[0] && results[1]) {
    const AutoResult& a = *results[0];
    const AutoResult& b = *results[1];
    bool take_b = b.kappa > a.kappa;
    if (b.kappa == a.kappa) {
      const RingTable table = ring_table(in.d, in.wavelength);
      const CommonResidual c = residual_on_common(a.refined.poni, b.refined.poni, in.peaks, table);
      take_b = c.rms_b < c.rms_a;
    }
    return std::move(*results[take_b ? 1 : 0]);
  }
  if (results[0]) return std::move(*results[0]);
  if (results[1]) return std::move(*results[1]);
  std::rethrow_exception(errors[refused_kappa[0] > refused_kappa[1] ? 0 : 1]);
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
  // No peaks keeps each route's own failure; a few or collinear ones cannot
  // fix a geometry, whatever a route would make of them.
  if (!peaks.empty()) {
    if (auto why = degenerate_peaks(peaks)) throw InvalidValue(*why);
  }
  if (settings.method == AutoMethod::Auto) return run_all(in, settings);
  return run_route(settings.method, in, settings);
}

}  // namespace velquist::calibration
