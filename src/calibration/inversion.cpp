#include "calibration/inversion.hpp"

#include <algorithm>
#include <cmath>

#include "calibration/calibrant.hpp"

namespace velquist::calibration {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;

struct TiltEstimate {
  double distance, poni1, poni2, rot1, rot2;
};

// Invert one ellipse of ring angle tth (0 < tth < π/2, a ≥ b > 0). A tilt β
// of the detector turns the circle into an ellipse with b/a = cos-like ratio
// q; s² = sin²β follows from q and t = tan 2θ, and the PONI lies δ along the
// major axis from the ellipse centre.
std::optional<TiltEstimate> invert_tilted(const EllipseFit& e, double tth, double pixel1, double pixel2) {
  const double a = e.semi_major, b = e.semi_minor;
  const double t = std::tan(tth);
  const double q = b / a;
  const double s2 = std::clamp((1.0 - q * q) / (t * t + 1.0), 0.0, 1.0);
  const double c2 = 1.0 - s2;
  if (!(c2 > 0.0)) return std::nullopt;
  const double beta = std::atan2(std::sqrt(s2), std::sqrt(c2));
  const double g = c2 - (t * t) * s2;
  if (!(g > 0.0)) return std::nullopt;
  const double pixel = std::sqrt(pixel1 * pixel2);
  const double D = (b * b) * pixel / (t * a);
  const double delta = (t * t + 1.0) * std::sqrt(s2) * D * std::sqrt(c2) / g;
  const double phi = e.theta;
  // The PONI lies δ from the centre along the major axis, on the side the
  // detector tilts towards; rot1 tilts along d2 and a positive rot2 along −d1,
  // hence the minus sign on rot2. (Which end of the axis is meant cannot be
  // told from one ellipse: theta picks one, and the refinement sorts it out.)
  return TiltEstimate{D, pixel1 * (e.center.d1 + 0.5) + delta * std::cos(phi),
                      pixel2 * (e.center.d2 + 0.5) + delta * std::sin(phi), beta * std::sin(phi),
                      -(beta * std::cos(phi))};
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

namespace {

// Every starting geometry the identified ellipses suggest: the flat one
// (mean distance, PONI at the mean centre, no tilt) and, when some ellipse
// gives a tilt-aware estimate, its component-wise median and the same
// median with the PONI on the other end of the major axis (one ellipse
// cannot tell which end the detector tilts towards).
struct Starts {
  Bootstrap flat;
  std::optional<Bootstrap> tilted;
  std::optional<Bootstrap> mirrored;
  double typical_ratio = 1.0;
};

std::optional<Starts> all_starts(std::span<const EllipseFit> ellipses,
                                 std::span<const std::optional<std::size_t>> ring_index,
                                 const std::vector<double>& d_spacings, double wavelength_m,
                                 double pixel1, double pixel2) {
  std::vector<double> c1, c2, ratios, distances;
  std::vector<TiltEstimate> tilted;
  const double pixel = std::sqrt(pixel1 * pixel2);
  for (std::size_t e = 0; e < ellipses.size() && e < ring_index.size(); ++e) {
    if (!ring_index[e] || *ring_index[e] >= d_spacings.size()) continue;
    const std::optional<double> tth = ring_two_theta(wavelength_m, d_spacings[*ring_index[e]]);
    if (!tth) continue;
    const EllipseFit& el = ellipses[e];
    c1.push_back(el.center.d1);
    c2.push_back(el.center.d2);
    ratios.push_back(el.semi_major / el.semi_minor);
    const double t = std::tan(*tth);
    if (t > 0.0) distances.push_back(el.semi_minor * pixel / t);
    if (el.semi_major >= el.semi_minor && el.semi_minor > 0.0 && *tth > 0.0 && *tth < kHalfPi) {
      if (auto est = invert_tilted(el, *tth, pixel1, pixel2)) tilted.push_back(*est);
    }
  }
  if (c1.empty() || distances.empty()) return std::nullopt;

  auto mean = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  Starts out;
  Bootstrap base;
  base.center1_m = pixel1 * (mean(c1) + 0.5);
  base.center2_m = pixel2 * (mean(c2) + 0.5);
  base.start.pixel1 = pixel1;
  base.start.pixel2 = pixel2;
  base.start.wavelength = wavelength_m;
  base.start.rot3 = 0.0;

  std::vector<double> sorted_ratios = ratios;
  std::sort(sorted_ratios.begin(), sorted_ratios.end());
  out.typical_ratio = sorted_ratios[sorted_ratios.size() / 2];

  out.flat = base;
  out.flat.start.distance = mean(distances);
  out.flat.start.poni1 = base.center1_m;
  out.flat.start.poni2 = base.center2_m;
  out.flat.distance = out.flat.start.distance;
  if (!tilted.empty()) {
    auto component = [&](double TiltEstimate::*field) {
      std::vector<double> v;
      for (const TiltEstimate& t : tilted) v.push_back(t.*field);
      return median(std::move(v));
    };
    Bootstrap b = base;
    poni::PoniParams& p = b.start;
    p.distance = component(&TiltEstimate::distance);
    p.poni1 = component(&TiltEstimate::poni1);
    p.poni2 = component(&TiltEstimate::poni2);
    p.rot1 = component(&TiltEstimate::rot1);
    p.rot2 = component(&TiltEstimate::rot2);
    b.distance = p.distance;
    Bootstrap m = b;
    m.start.poni1 = 2.0 * base.center1_m - p.poni1;
    m.start.poni2 = 2.0 * base.center2_m - p.poni2;
    m.start.rot1 = -p.rot1;
    m.start.rot2 = -p.rot2;
    out.tilted = b;
    out.mirrored = m;
  }
  return out;
}

}  // namespace

std::optional<Bootstrap> bootstrap_geometry(std::span<const EllipseFit> ellipses,
                                            std::span<const std::optional<std::size_t>> ring_index,
                                            const std::vector<double>& d_spacings,
                                            double wavelength_m, double pixel1, double pixel2) {
  const auto s = all_starts(ellipses, ring_index, d_spacings, wavelength_m, pixel1, pixel2);
  if (!s) return std::nullopt;
  if (s->typical_ratio >= kTiltAwareAxisRatio && s->tilted) return *s->tilted;
  return s->flat;
}

std::vector<Bootstrap> bootstrap_starts(std::span<const EllipseFit> ellipses,
                                        std::span<const std::optional<std::size_t>> ring_index,
                                        const std::vector<double>& d_spacings, double wavelength_m,
                                        double pixel1, double pixel2) {
  const auto s = all_starts(ellipses, ring_index, d_spacings, wavelength_m, pixel1, pixel2);
  if (!s) return {};
  std::vector<Bootstrap> out;
  const bool tilt_first = s->typical_ratio >= kTiltAwareAxisRatio && s->tilted;
  if (tilt_first) out.push_back(*s->tilted);
  out.push_back(s->flat);
  if (s->tilted && !tilt_first) out.push_back(*s->tilted);
  if (s->mirrored) out.push_back(*s->mirrored);
  return out;
}

std::vector<Bootstrap> single_ellipse_starts(const EllipseFit& e, double tth, double wavelength_m,
                                             double pixel1, double pixel2) {
  Bootstrap base;
  base.center1_m = pixel1 * (e.center.d1 + 0.5);
  base.center2_m = pixel2 * (e.center.d2 + 0.5);
  base.start.pixel1 = pixel1;
  base.start.pixel2 = pixel2;
  base.start.wavelength = wavelength_m;
  std::vector<Bootstrap> out;
  if (!(tth > 0.0 && tth < kHalfPi)) return out;
  if (auto est = invert_tilted(e, tth, pixel1, pixel2)) {
    Bootstrap b = base;
    b.start.distance = b.distance = est->distance;
    b.start.poni1 = est->poni1;
    b.start.poni2 = est->poni2;
    b.start.rot1 = est->rot1;
    b.start.rot2 = est->rot2;
    Bootstrap m = b;
    m.start.poni1 = 2.0 * base.center1_m - est->poni1;
    m.start.poni2 = 2.0 * base.center2_m - est->poni2;
    m.start.rot1 = -est->rot1;
    m.start.rot2 = -est->rot2;
    out.push_back(b);
    out.push_back(m);
  } else {
    Bootstrap b = base;
    b.start.distance = b.distance = e.semi_minor * std::sqrt(pixel1 * pixel2) / std::tan(tth);
    b.start.poni1 = base.center1_m;
    b.start.poni2 = base.center2_m;
    out.push_back(b);
  }
  return out;
}

}  // namespace velquist::calibration
