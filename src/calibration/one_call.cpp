/*
 * Refines a first geometry on ring positions measured across the frame and then judges the result.
 * refine_on_rings lists the rings the frame can hold, then repeats a round of steps: measure the
 * ring positions from the current geometry, drop outlying ones by their median absolute deviation,
 * refine with a Huber loss, and measure how far the parameters moved in standard deviations. It
 * stops once that move settles. When too few positions are measured, it falls back to the picked
 * peaks near a listed ring. judge then fills in the per-ring residuals, rms, uncertainty, warnings
 * and the confidence flag.
 */
#include "calibration/one_call.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "calibration/calibrant.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

// Angle given to a ring for which ring_two_theta yields none, and the rms when there are no
// residuals.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The median absolute deviation of normal noise times this is its σ.
constexpr double kMadToSigma = 1.4826;

// One pixel length for radial conversions: the geometric mean of the two pixel sizes.
double pixel_of(const poni::PoniParams& g) { return std::sqrt(g.pixel1 * g.pixel2); }

// `px` pixels measured radially at 2θ, as an angle at geometry `g`.
double radial_rad(double px, const poni::PoniParams& g, double tth) {
  return radial_tolerance(px, pixel_of(g), g.distance, tth);
}

// The middle value, or the mean of the two middle ones.
double median(std::vector<double> v) {
  // Needs a non-empty vector: v[mid] is read unconditionally. For {3, 1, 2, 5}, mid is 2,
  // nth_element puts 3 there, the largest of the lower two is 2, and the result is 2.5.
  const std::size_t n = v.size(), mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  return 0.5 * (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)) + upper);
}

std::vector<double> ring_angles_of(const std::vector<std::size_t>& ring_of, const std::vector<double>& d_spacings,
                                   double wavelength_m) {
  std::vector<double> out(ring_of.size());
  for (std::size_t i = 0; i < ring_of.size(); ++i) {
    // ring_of holds indices into d_spacings. A ring without an angle gets NaN, which propagates
    // into its residual.
    out[i] = ring_two_theta(wavelength_m, d_spacings[ring_of[i]]).value_or(kNaN);
  }
  return out;
}

// Keeps the entries of `v` whose flag is set.
template <typename T>
void keep_flagged(std::vector<T>& v, const std::vector<bool>& keep) {
  // Stable in-place compaction. keep must be at least as long as v, and the same flags applied to
  // parallel vectors keep them index-aligned.
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (keep[i]) v[n++] = v[i];
  }
  v.resize(n);
}

// Picked peaks within kPeakRingPx of their nearest listed ring.
void peaks_near_rings(const poni::PoniParams& g, std::span<const Point> peaks, const std::vector<RingAngle>& listed,
                      RingsResult& out) {
  out.points.clear(), out.ring_of.clear();
  if (listed.empty()) return;
  // Residuals against an angle of zero serve as each peak's own 2θ, which is compared with the
  // listed ring angles below.
  const std::vector<double> zero(peaks.size(), 0.0);
  const std::vector<double> tth = ring_residuals(g, peaks, zero);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    // Linear search for the nearest listed ring; on a tie the earlier entry wins.
    std::size_t best = 0;
    for (std::size_t k = 1; k < listed.size(); ++k) {
      if (std::fabs(tth[i] - listed[k].tth) < std::fabs(tth[i] - listed[best].tth)) best = k;
    }
    // The pixel tolerance becomes an angle at that ring's 2θ, so the same kPeakRingPx allows a
    // different angle on each ring.
    if (std::fabs(tth[i] - listed[best].tth) <= radial_rad(kPeakRingPx, g, listed[best].tth)) {
      out.points.push_back(peaks[i]);
      out.ring_of.push_back(listed[best].ring);
    }
  }
}

// The largest move of a parameter `u` holds from `before` to `after`, in
// its standard deviations (infinite when some move is not finite).
double step_in_sigmas(const poni::PoniParams& before, const poni::PoniParams& after, const Uncertainty& u) {
  const std::array<double, kNumParams> a = {before.distance, before.poni1, before.poni2, before.rot1,
                                            before.rot2,     before.rot3,  before.wavelength};
  const std::array<double, kNumParams> b = {after.distance, after.poni1, after.poni2, after.rot1,
                                            after.rot2,     after.rot3,  after.wavelength};
  double out = 0.0;
  for (std::size_t k = 0; k < kNumParams; ++k) {
    // Parameters that are absent or whose σ is not positive (NaN included) are skipped. With none
    // left the result is 0, which counts as settled.
    if (!u.present[k] || !(u.sigma[k] > 0.0)) continue;
    const double z = std::fabs(b[k] - a[k]) / u.sigma[k];
    // Once infinite, the result stays infinite, since std::max keeps infinity over any later
    // finite z.
    out = std::isfinite(z) ? std::max(out, z) : std::numeric_limits<double>::infinity();
  }
  return out;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  // Messages longer than 511 characters are truncated by snprintf.
  char buf[512];
  std::snprintf(buf, sizeof buf, pattern, args...);
  return buf;
}

void judge(RingsResult& out, const std::vector<double>& d_spacings, const std::vector<double>& residuals,
           const RingsSettings& s) {
  const poni::PoniParams& g = out.poni;
  // Per ring, in ring order.
  std::vector<std::size_t> order(out.ring_of.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted by ring, so each ring's points form one run. For ring_of {2, 0, 2}, order
  // becomes {1, 0, 2}: ring 0 has one point and ring 2 has two.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out.ring_of[a] < out.ring_of[b]; });
  for (std::size_t j = 0; j < order.size();) {
    const std::size_t k = out.ring_of[order[j]];
    double sum = 0.0, sum2 = 0.0;
    std::size_t n = 0;
    for (; j < order.size() && out.ring_of[order[j]] == k; ++j, ++n) {
      const double r = residuals[order[j]];
      sum += r, sum2 += r * r;
    }
    const double nd = static_cast<double>(n);
    // Each run holds at least one point, so the division is defined. The stored values are the
    // ring's mean residual and its rms about zero.
    out.rings.push_back({k, ring_two_theta(g.wavelength, d_spacings[k]).value_or(kNaN), n, sum / nd,
                         std::sqrt(sum2 / nd)});
  }
  double sum2 = 0.0;
  for (const double r : residuals) sum2 += r * r;
  out.rms_rad = residuals.empty() ? kNaN : std::sqrt(sum2 / static_cast<double>(residuals.size()));
  // Radians become pixels through the angle one pixel spans at 2θ = 0.
  out.rms_px = out.rms_rad / radial_rad(1.0, g, 0.0);

  for (std::size_t k = 0; k < kNumParams; ++k) out.reported[k] = !s.fixed[k] && k != kWavelength;
  std::optional<std::string> beyond;
  if (!out.points.empty()) {
    out.uncertainty = fit_uncertainty(g, out.points, out.ring_of, d_spacings, s.fixed);
    // A message here means the uncertainty leaves some parameter outside its tolerance. It also
    // rules out a confident result below.
    beyond = beyond_tolerance(g, *out.uncertainty, s.fixed);
  } else {
    beyond = "no ring positions to judge the geometry by";
  }
  if (beyond) {
    out.warnings.push_back(*beyond);
    if (out.uncertainty) {
      // Say why, when it is the frame that hardly tells a tilt from the PONI.
      const Uncertainty& u = *out.uncertainty;
      auto shown = [&](std::size_t k) { return u.present[k] && out.reported[k]; };
      double poni_sigma_px = 0.0;
      for (const std::size_t k : {kPoni1, kPoni2}) {
        // The largest PONI σ, in pixels, that is quoted in the degeneracy warnings.
        if (shown(k)) poni_sigma_px = std::max(poni_sigma_px, u.sigma[k] / pixel_of(g));
      }
      for (std::size_t a = 0; a < kNumParams; ++a) {
        for (std::size_t b = a + 1; b < kNumParams; ++b) {
          if (!shown(a) || !shown(b)) continue;
          // Correlation of the pair from the covariance. A pair with a zero or NaN variance
          // product is skipped.
          const double den = std::sqrt(u.covariance[a][a] * u.covariance[b][b]);
          if (!(den > 0.0)) continue;
          const double c = u.covariance[a][b] / den;
          const bool poni = a == kPoni1 || a == kPoni2 || b == kPoni1 || b == kPoni2;
          if (std::fabs(c) > kNearDegenerate && poni) {
            out.warnings.push_back(format(
                "%s and %s are nearly degenerate (correlation %+.4f): the frame hardly tells them apart, which "
                "leaves the PONI uncertain by \xC2\xB1%.2f px; the beam centre is better determined",
                param_name(a), param_name(b), c, poni_sigma_px));
          }
        }
      }
    }
  }
  const bool share_ok = s.share_explained >= kConfidentShare;
  const bool rings_ok = out.rings.size() >= kConfidentRings;
  const bool rms_ok = out.rms_px <= kConfidentRmsPx;
  // Every test must pass. A tolerance failure or a lack of points alone is enough to clear the
  // flag.
  out.confident = share_ok && rings_ok && rms_ok && !beyond;
  if (!share_ok) {
    out.warnings.push_back(
        format("only %.1f %% of the picked peaks lie on the rings", 100.0 * s.share_explained));
  }
  if (!rings_ok) out.warnings.push_back(format("only %zu rings measured", out.rings.size()));
  if (!rms_ok) out.warnings.push_back(format("rms residual %.2f px is large", out.rms_px));
}

}  // namespace

RingsResult refine_on_rings(const ImageView& image, std::span<const std::uint8_t> masked,
                            const poni::PoniParams& start, const std::vector<double>& d_spacings,
                            double wavelength_m, std::span<const Point> peaks, const RingsSettings& s) {
  RingsResult out;
  poni::PoniParams g = start;
  // Ring numbers are those of the full list: a list cut at a smaller angle
  // keeps its largest d-spacings, in the same order.
  out.listed = rings_up_to(d_spacings, wavelength_m, largest_two_theta(g, image.rows, image.cols), s.margin_rad);
  RingPoints measured;
  std::vector<double> ring_tth;
  bool settled = false;
  // Starting at infinity means the shrink test (step > kShrinking · last_step) fails in round one.
  // The first round can only settle by kSettledSigmas.
  double last_step = std::numeric_limits<double>::infinity();
  for (std::size_t round = 0; round < kMeasureRounds; ++round) {
    measured = measure_rings(image, masked, g, out.listed);
    // Leaving here keeps the measurement that came up short. If the first round does so, g is
    // still start.
    if (measured.size() < kMinRingPoints) break;
    ring_tth = ring_angles_of(measured.ring, d_spacings, g.wavelength);
    const std::vector<double> res = ring_residuals(g, measured.points, ring_tth);
    const double med = median(res);
    std::vector<double> dev(res.size());
    for (std::size_t i = 0; i < res.size(); ++i) dev[i] = std::fabs(res[i] - med);
    // Example: a MAD of 1e-4 rad gives 5 · 1.4826e-4 ≈ 7.4e-4 rad, unless half a pixel at 2θ = 0
    // is more.
    const double limit = std::max(kOutlierSigmas * (median(dev) * kMadToSigma), radial_rad(kOutlierFloorPx, g, 0.0));
    std::vector<bool> keep(res.size());
    for (std::size_t i = 0; i < res.size(); ++i) keep[i] = dev[i] <= limit;
    // All three parallel vectors get the same flags so they stay aligned.
    keep_flagged(measured.points, keep), keep_flagged(measured.ring, keep), keep_flagged(ring_tth, keep);

    ControlPoints pts;
    for (std::size_t i = 0; i < measured.size(); ++i) {
      pts.add(measured.points[i].d1, measured.points[i].d2, measured.ring[i]);
    }
    RefineSettings rs;
    rs.loss = Loss::huber(radial_rad(kRingHuberPx, g, 0.0));
    rs.max_iter = s.max_iter;
    rs.fixed = s.fixed;
    const poni::PoniParams before = g;
    // The refinement throws InvalidValue on failure, and that propagates out of refine_on_rings.
    g = refine(g, pts, d_spacings, rs).poni;
    const Uncertainty u = fit_uncertainty(g, measured.points, measured.ring, d_spacings, s.fixed);
    const double step = step_in_sigmas(before, g, u);
    // Example: moves of 0.4 then 0.3 σ settle, since 0.3 > 0.2 and 0.3 ≤ 0.5. Moves of 2.0 then
    // 1.2 do not, since 1.2 ≤ 1.0 is false.
    settled = step <= kSettledSigmas || (step > kShrinking * last_step && step <= kJitterSigmas);
    last_step = step;
    if (settled) break;
  }
  out.poni = g;
  // This uses the size after outlier removal, so a round whose filtering left fewer than
  // kMinRingPoints also falls back to the peaks.
  if (measured.size() < kMinRingPoints) {
    out.from_peaks = true;
    peaks_near_rings(g, peaks, out.listed, out);
    out.warnings.push_back(
        "too few ring positions could be measured on the frame; the geometry rests on the picked peaks");
  } else {
    out.points = std::move(measured.points);
    out.ring_of = std::move(measured.ring);
    if (!settled) {
      out.warnings.push_back(format(
          "the geometry still moved after %zu rounds of measuring the rings; the ring positions may still be "
          "drawn towards where a previous geometry put them",
          kMeasureRounds));
    }
  }
  // Ring angles are recomputed at the final geometry's wavelength, so the residuals match g.
  const std::vector<double> res = ring_residuals(g, out.points, ring_angles_of(out.ring_of, d_spacings, g.wavelength));
  judge(out, d_spacings, res, s);
  // Only the measured path is downgraded for not settling. The peak fallback has already warned
  // about its own basis.
  if (!out.from_peaks && !settled) out.confident = false;
  return out;
}

}  // namespace velquist::calibration
