#include "calibration/radial_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "calibration/arcs.hpp"
#include "calibration/pipeline_errors.hpp"
#include "calibration/ring_centre.hpp"
#include "core/error.hpp"

namespace velquist::calibration {

namespace {

// Mirror about the end samples without repeating them, then clamp (the
// background filter's edge rule).
std::size_t mirror(std::int64_t j, std::int64_t n) {
  if (j < 0) j = -j;
  if (j >= n) j = 2 * n - j - 2;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, n - 1));
}

std::vector<double> smooth(const std::vector<double>& h, double sigma) {
  const auto K = static_cast<std::int64_t>(std::ceil(3.0 * sigma));
  std::vector<double> w(static_cast<std::size_t>(2 * K + 1));
  double sum = 0.0;
  for (std::int64_t k = 0; k <= 2 * K; ++k) {
    const double x = static_cast<double>(k - K);
    w[static_cast<std::size_t>(k)] = std::exp(-(x * x) / (2.0 * sigma * sigma));
    sum += w[static_cast<std::size_t>(k)];
  }
  for (double& x : w) x /= sum;
  const auto n = static_cast<std::int64_t>(h.size());
  std::vector<double> out(h.size(), 0.0);
  for (std::int64_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (std::int64_t k = 0; k <= 2 * K; ++k) s += w[static_cast<std::size_t>(k)] * h[mirror(j - K + k, n)];
    out[static_cast<std::size_t>(j)] = s;
  }
  return out;
}

// The least-squares circle through `points` as an ellipse of equal axes.
std::optional<EllipseFit> circle_ellipse(std::span<const Point> points) {
  const std::optional<Circle> c = fit_circle(points);
  if (!c) return std::nullopt;
  const double a = c->centre.d1, b = c->centre.d2;
  std::array<double, 6> k = {1.0, 0.0, 1.0, -2.0 * a, -2.0 * b, a * a + b * b - c->radius * c->radius};
  // F = ±1, as every fitted conic.
  if (k[5] != 0.0 && std::isfinite(k[5])) {
    const double f = std::fabs(k[5]);
    for (double& x : k) x /= f;
  }
  return ellipse_from_conic(k);
}

}  // namespace

RingDetection radial_bands(std::span<const Point> peaks, Point center, const RadialBandSettings& s) {
  RingDetection out;
  out.assignments.assign(peaks.size(), std::nullopt);
  std::vector<double> r(peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    r[i] = std::hypot(peaks[i].d1 - center.d1, peaks[i].d2 - center.d2);
  }
  const double w = std::max(s.bin_width_px, 0.1);
  const auto n_bins = static_cast<std::size_t>(std::ceil(s.max_radius_px / w));
  if (n_bins < 3) return out;
  std::vector<double> hist(n_bins, 0.0);
  for (double ri : r) {
    if (!(ri < s.max_radius_px)) continue;
    const auto bin = static_cast<std::size_t>(std::floor(ri / w));
    if (bin < n_bins) hist[bin] += 1.0;
  }
  const std::vector<double> sm = smooth(hist, s.smoothing_sigma_bins);

  std::vector<EllipseFit> found;
  std::vector<Point> band;
  std::vector<std::size_t> band_idx;
  for (std::size_t j = 1; j + 1 < n_bins; ++j) {
    if (!(sm[j] >= s.min_peak_height && sm[j] > sm[j - 1] && sm[j] > sm[j + 1])) continue;
    const double rho = (static_cast<double>(j) + 0.5) * w;
    band.clear();
    band_idx.clear();
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      if (std::fabs(r[i] - rho) <= s.band_half_width_px) {
        band.push_back(peaks[i]);
        band_idx.push_back(i);
      }
    }
    if (band.size() < s.min_points) continue;
    std::optional<EllipseFit> fit = fit_ellipse(band);
    // A band that is only an arc of its ring (the beam off the detector)
    // leaves the five-parameter ellipse free to bend into any eccentricity
    // under a few pixels of scatter; with the detector facing the beam to
    // within a few degrees the ring is a circle to a fraction of its width,
    // which three parameters pin down, so the band's circle stands in.
    if (!fit || fit->axis_ratio() > s.max_axis_ratio) fit = circle_ellipse(band);
    if (!fit) continue;
    std::vector<std::size_t> kept;
    for (std::size_t m = 0; m < band.size(); ++m) {
      if (fit->distance(band[m].d1, band[m].d2) <= s.band_half_width_px) kept.push_back(band_idx[m]);
    }
    if (kept.size() < s.min_points) continue;
    for (std::size_t i : kept) out.assignments[i] = found.size();
    found.push_back(*fit);
  }

  // Smallest ellipse first; assignments follow the permutation.
  std::vector<std::size_t> order(found.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return found[a].semi_major < found[b].semi_major; });
  std::vector<std::size_t> new_index(found.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    new_index[order[k]] = k;
    out.ellipses.push_back(found[order[k]]);
  }
  for (auto& a : out.assignments) {
    if (a) a = new_index[*a];
  }
  return out;
}

RingDetection detect_rings_radial(std::span<const Point> peaks) {
  // Circles through peak triples find the centre when each ring holds many
  // peaks; the lattice search when they hold few among many rings. Of the
  // two, the one about which the rings are sharper is taken.
  std::optional<Point> centre;
  if (const auto by_triples = estimate_ring_center(peaks, RingCenterSettings{})) centre = by_triples->center;
  if (const auto sharpest = sharpest_ring_centre(peaks)) {
    const double bin = RadialBandSettings{}.bin_width_px;
    if (!centre || ring_sharpness(peaks, *sharpest, bin) > ring_sharpness(peaks, *centre, bin)) centre = sharpest;
  }
  if (!centre) throw InvalidValue(kNoEllipsesMessage);
  RingDetection d = radial_bands(peaks, *centre);
  if (d.ellipses.empty()) throw InvalidValue(kNoEllipsesMessage);
  return d;
}

}  // namespace velquist::calibration
