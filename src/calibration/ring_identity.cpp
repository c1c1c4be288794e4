/*
 * Labels each detected ellipse with a calibrant ring by trying every pairing of an ellipse of
 * positive size with one of the first usable rings as an anchor. From that anchor, the size ratios
 * predict each other ellipse's tan 2θ, and build_hypothesis matches the predictions outward in
 * both directions. A labelling is accepted only if every matched ring implies nearly the same
 * distance (semi-axis over tan 2θ). identify_rings keeps the single accepted labelling with the
 * smallest spread. ring_hypotheses ranks all distinct accepted labellings, using tolerances
 * narrowed where rings crowd.
 */
#include "calibration/ring_identity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calibration/calibrant.hpp"

namespace velquist::calibration {

std::string RingIdResult::repr() const {
  return "RingIdResult(n_matched=" + std::to_string(n_matched) +
         ", confident=" + (confident ? "true" : "false") + ", anchor_ring=" +
         (anchor_ring ? "Some(" + std::to_string(*anchor_ring) + ")" : std::string("None")) + ")";
}

namespace {

// A ring's index in the calibrant list, paired with its tan 2θ; the index is kept because rings
// that fail the angle test leave gaps.
struct UsableRing {
  std::size_t ring;
  double tan_2theta;
};

// Rings whose 2θ lies strictly between 0 and 90°, i.e. tan 2θ finite and
// positive, in ring order.
std::vector<UsableRing> usable_rings(std::span<const double> d_spacings, double wavelength_m) {
  std::vector<UsableRing> out;
  for (std::size_t k = 0; k < d_spacings.size(); ++k) {
    const auto tth = ring_two_theta(wavelength_m, d_spacings[k]);
    if (!tth) continue;
    const double t = std::tan(*tth);
    if (std::isfinite(t) && t > 0.0) out.push_back({k, t});
  }
  return out;
}

// One labelling: a ring (or none) per ellipse, the number matched, and the largest relative
// deviation of the implied distances from their mean.
struct Hypothesis {
  std::vector<std::optional<std::size_t>> ring_index;
  std::size_t count = 0;
  double spread = 0.0;
};

// Ring (position in `usable`) whose tangent is closest to `predicted`,
// relative error within `tol`, among rings above (upward) or below `last`;
// the lower ring index wins ties.
std::optional<std::size_t> closest_ring(const std::vector<UsableRing>& usable, double predicted,
                                        std::size_t last, bool upward, double tol,
                                        const std::vector<double>* local_tol) {
  std::optional<std::size_t> found;
  double found_err = 0.0;
  // The floor keeps the relative error finite when the prediction is zero.
  const double scale = std::fmax(predicted, 1e-30);
  for (std::size_t u = 0; u < usable.size(); ++u) {
    const std::size_t ring = usable[u].ring;
    // Strictly above or below the last match keeps ring indices strictly monotone along the
    // ellipse order, so no two ellipses share a ring.
    if (upward ? ring <= last : ring >= last) continue;
    const double err = std::fabs(usable[u].tan_2theta - predicted) / scale;
    // Written as a negation so that a NaN error is rejected. With local tolerances, the one for
    // ring position u applies.
    if (!(err <= (local_tol ? (*local_tol)[u] : tol))) continue;
    if (!found || err < found_err) found = u, found_err = err;
  }
  return found;
}

Hypothesis build_hypothesis(std::span<const EllipseFit> ellipses, const std::vector<UsableRing>& usable,
                            std::size_t anchor, const UsableRing& anchor_ring, double tol,
                            const std::vector<double>* local_tol = nullptr) {
  const std::size_t n = ellipses.size();
  Hypothesis h;
  h.ring_index.assign(n, std::nullopt);
  h.ring_index[anchor] = anchor_ring.ring;
  h.count = 1;
  const double a_m = ellipses[anchor].semi_major;
  std::vector<double> scales{a_m / anchor_ring.tan_2theta};

  const auto match = [&](std::size_t e, std::size_t& last, bool upward) {
    const double a_e = ellipses[e].semi_major;
    // For example, an anchor of semi-axis 100 on a ring with tan 0.2 predicts 0.3 for an ellipse
    // of 150, and a ring at 0.303 is 1% off.
    const double predicted = a_e / a_m * anchor_ring.tan_2theta;
    const auto u = closest_ring(usable, predicted, last, upward, tol, local_tol);
    if (!u) return;
    h.ring_index[e] = usable[*u].ring;
    ++h.count;
    scales.push_back(a_e / usable[*u].tan_2theta);
    last = usable[*u].ring;
  };
  // Each direction starts again from the anchor's ring. An ellipse that finds no ring leaves
  // `last` where it was.
  std::size_t last = anchor_ring.ring;
  for (std::size_t e = anchor + 1; e < n; ++e) match(e, last, true);
  last = anchor_ring.ring;
  for (std::size_t e = anchor; e-- > 0;) match(e, last, false);

  // Every matched ring must imply the same distance (semi-axis / tan 2θ).
  if (scales.size() >= 2) {
    double sum = 0.0;
    for (const double s : scales) sum += s;
    const double mean = sum / static_cast<double>(scales.size());
    const double denom = std::fmax(mean, 1e-30);
    // For example, scales 500 and 510 have mean 505, so the spread is 5/505 ≈ 0.0099.
    for (const double s : scales) h.spread = std::fmax(h.spread, std::fabs(s - mean) / denom);
  }
  return h;
}

// Where rings crowd, a ratio tolerance wider than the gaps would let an
// ellipse match any of several rings: per usable ring, the tolerance is at
// most this share of the relative gap (in tan 2θ) to its nearest neighbour.
constexpr double kShareOfLocalGap = 0.35;

std::vector<double> spacing_scaled_tolerances(const std::vector<UsableRing>& usable, double tol) {
  std::vector<double> sorted;
  for (const UsableRing& u : usable) sorted.push_back(u.tan_2theta);
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> out;
  for (const UsableRing& u : usable) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), u.tan_2theta);
    double gap = std::numeric_limits<double>::infinity();
    if (it != sorted.begin()) gap = std::min(gap, u.tan_2theta - *(it - 1));
    if (it + 1 < sorted.end()) gap = std::min(gap, *(it + 1) - u.tan_2theta);
    // For example, a ring at tan 0.30 with a neighbour at 0.31 gets 0.35·0.01/0.30 ≈ 0.0117 rather
    // than 0.02. A single ring has an infinite gap and keeps `tol`. Equal tangents give a gap of
    // zero, so only an exact match passes.
    out.push_back(std::min(tol, kShareOfLocalGap * gap / u.tan_2theta));
  }
  return out;
}

}  // namespace

std::vector<RingIdResult> ring_hypotheses(std::span<const EllipseFit> ellipses,
                                          std::span<const double> d_spacings, double wavelength_m,
                                          const RingIdSettings& settings, std::size_t max_count) {
  const std::size_t n = ellipses.size();
  const std::vector<UsableRing> usable = usable_rings(d_spacings, wavelength_m);
  if (n == 0 || usable.empty() || max_count == 0) return {};
  const double tol = settings.ratio_tolerance;
  // `j` runs over positions in `usable`, not ring indices, so the cap counts usable rings only.
  const std::size_t last_anchor = std::min(usable.size() - 1, settings.max_anchor_ring);
  const std::vector<double> local_tol = spacing_scaled_tolerances(usable, tol);
  std::vector<Hypothesis> all;
  for (std::size_t m = 0; m < n; ++m) {
    if (!(ellipses[m].semi_major > 0.0)) continue;
    for (std::size_t j = 0; j <= last_anchor; ++j) {
      Hypothesis h = build_hypothesis(ellipses, usable, m, usable[j], tol, &local_tol);
      // A hypothesis is kept only if it matches at least one ellipse and passes both the spread
      // and match-count limits.
      if (h.spread <= tol && h.count >= std::max<std::size_t>(settings.min_matches, 1)) {
        all.push_back(std::move(h));
      }
    }
  }
  // Most matches first: an alias (every ring paired with the one at half its
  // d-spacing) can agree more tightly on fewer rings, so the spread only
  // breaks ties. Stable, so the first hypothesis met wins full ties.
  std::stable_sort(all.begin(), all.end(), [](const Hypothesis& a, const Hypothesis& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.spread < b.spread;
  });
  std::vector<RingIdResult> out;
  for (Hypothesis& h : all) {
    if (out.size() == max_count) break;
    // Different anchors often produce the same labelling. Because of the sort, the first copy kept
    // is the best-ranked one.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const RingIdResult& r) { return r.ring_index == h.ring_index; });
    if (seen) continue;
    RingIdResult r;
    r.ring_index = std::move(h.ring_index);
    r.n_matched = h.count;
    r.confident = true;
    // This is the ring of ellipse 0, which is empty when that ellipse went unmatched, not the
    // anchor used to build the hypothesis.
    r.anchor_ring = r.ring_index[0];
    out.push_back(std::move(r));
  }
  return out;
}

RingIdResult identify_rings(std::span<const EllipseFit> ellipses, std::span<const double> d_spacings,
                            double wavelength_m, const RingIdSettings& settings) {
  RingIdResult result;
  const std::size_t n = ellipses.size();
  result.ring_index.assign(n, std::nullopt);
  if (n == 0) return result;
  const std::vector<UsableRing> usable = usable_rings(d_spacings, wavelength_m);
  if (usable.empty()) return result;

  const double tol = settings.ratio_tolerance;
  const std::size_t last_anchor = std::min(usable.size() - 1, settings.max_anchor_ring);
  std::optional<Hypothesis> best;
  double best_spread = std::numeric_limits<double>::infinity();
  for (std::size_t m = 0; m < n; ++m) {
    if (!(ellipses[m].semi_major > 0.0)) continue;
    for (std::size_t j = 0; j <= last_anchor; ++j) {
      Hypothesis h = build_hypothesis(ellipses, usable, m, usable[j], tol);
      // The comparison is strict, so among equal spreads the first anchor pair tried wins. The
      // match count only has to reach `min_matches` and does not rank.
      if (h.spread <= tol && h.count >= settings.min_matches && h.spread < best_spread) {
        best_spread = h.spread;
        best = std::move(h);
      }
    }
  }
  if (best) {
    result.ring_index = std::move(best->ring_index);
    result.n_matched = best->count;
    result.confident = true;
  } else {
    // When no labelling qualifies, the result is confident only if `min_matches` is zero, and
    // every ellipse stays unlabelled.
    result.confident = settings.min_matches == 0;
  }
  result.anchor_ring = result.ring_index[0];
  return result;
}

}  // namespace velquist::calibration
