#include "calibration/auto.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>
#include <string>

#include "calibration/calibrant.hpp"
#include "calibration/inversion.hpp"
#include "calibration/radial_bands.hpp"
#include "calibration/random.hpp"
#include "calibration/ring_points.hpp"
#include "core/error.hpp"

namespace velquist::calibration {
namespace {

using testing::as_points;
using testing::cubic_d_spacings;
using testing::ring_points;
using testing::test_geometry;
using testing::wide_ring_peaks;

struct MethodCase {
  const char* name;
  AutoMethod method;
  double distance, rot1, rot2;
  double wavelength = 1e-10;
  double max_tth = 1.2;  // rings beyond this get no points
};

// A distance of the default grid (0.05 · 12^(4/13)). With zero tilts, full
// rings (PONI on the peak centroid) and all scoring rings present, the true
// geometry is a grid candidate that hits every ring with every peak.
const double kGridDistance = 0.05 * std::pow(std::pow(12.0, 1.0 / 13.0), 4);

class AutoRecovers : public ::testing::TestWithParam<MethodCase> {};

TEST_P(AutoRecovers, KnownGeometry) {
  const MethodCase& c = GetParam();
  auto truth = test_geometry(c.distance, c.rot1, c.rot2);
  truth.wavelength = c.wavelength;
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40, 2048.0, c.max_tth));
  AutoSettings s;
  s.method = c.method;
  const AutoResult r = auto_calibrate(peaks, d, truth.wavelength, truth.pixel1, truth.pixel2, s);
  // Exact peaks: the refinement lands on the truth to rounding.
  EXPECT_NEAR(r.refined.poni.distance, truth.distance, 1e-9);
  EXPECT_NEAR(r.refined.poni.poni1, truth.poni1, 1e-9);
  EXPECT_NEAR(r.refined.poni.poni2, truth.poni2, 1e-9);
  EXPECT_NEAR(r.refined.poni.rot1, truth.rot1, 1e-8);
  EXPECT_NEAR(r.refined.poni.rot2, truth.rot2, 1e-8);
  EXPECT_EQ(r.refined.poni.rot3, 0.0);
  EXPECT_LT(r.refined.rms_rad, 1e-10);
  EXPECT_GT(r.n_detected_ellipses, 0u);
  EXPECT_GT(r.n_identified_ellipses, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Auto, AutoRecovers,
    ::testing::Values(MethodCase{"radial", AutoMethod::Radial, 0.1, 0.0, 0.0},
                      MethodCase{"ransac", AutoMethod::Ransac, 0.1, 0.0, 0.0},
                      MethodCase{"grid", AutoMethod::Grid, kGridDistance, 0.0, 0.0, 0.5e-10, 0.75},
                      MethodCase{"auto", AutoMethod::Auto, 0.1, 0.0, 0.0},
                      MethodCase{"ransac_tilted", AutoMethod::Ransac, 0.12, 0.02, -0.015}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Auto, PerpendicularBootstrapIsTheRingCentre) {
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40));
  AutoSettings s;
  const AutoResult r = auto_calibrate(peaks, d, truth.wavelength, truth.pixel1, truth.pixel2, s);
  EXPECT_NEAR(r.bootstrap_center1_m, truth.poni1, 1e-9);
  EXPECT_NEAR(r.bootstrap_center2_m, truth.poni2, 1e-9);
  EXPECT_NEAR(r.bootstrap_distance, truth.distance, 1e-3 * truth.distance);
}

struct TiltCase {
  const char* name;
  double rot1, rot2;
  std::size_t ring;
};

class TiltAwareStart : public ::testing::TestWithParam<TiltCase> {};

// One clearly elliptical ring (a/b > 1.05) fitted from exact points: the
// inversion gives back the whole geometry, PONI and tilt consistent with each
// other. The cases are tilts whose fitted major-axis direction points to the
// PONI's side (the other end is equally likely; refinement sorts that out).
TEST_P(TiltAwareStart, InvertsOneEllipse) {
  const TiltCase& c = GetParam();
  auto truth = test_geometry(0.1, c.rot1, c.rot2);
  truth.poni1 = truth.poni2 = 0.05;
  const auto d = cubic_d_spacings();
  const ControlPoints pts = ring_points(truth, d, 60, 1e9, 0.8);
  std::vector<Point> ring;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (*pts.ring[i] == c.ring) ring.push_back({pts.d1[i], pts.d2[i]});
  }
  const auto fit = fit_ellipse(ring);
  ASSERT_TRUE(fit.has_value());
  ASSERT_GT(fit->axis_ratio(), kTiltAwareAxisRatio);
  const std::vector<EllipseFit> ellipses = {*fit};
  const std::vector<std::optional<std::size_t>> ids = {c.ring};
  const auto boot = bootstrap_geometry(ellipses, ids, d, truth.wavelength, 1e-4, 1e-4);
  ASSERT_TRUE(boot.has_value());
  // The ellipse fit of exact points is good to about 1e-9 relative.
  EXPECT_NEAR(boot->start.distance, truth.distance, 1e-7);
  EXPECT_NEAR(boot->start.poni1, truth.poni1, 1e-7);
  EXPECT_NEAR(boot->start.poni2, truth.poni2, 1e-7);
  EXPECT_NEAR(boot->start.rot1, truth.rot1, 1e-6);
  EXPECT_NEAR(boot->start.rot2, truth.rot2, 1e-6);
  EXPECT_EQ(boot->start.rot3, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Auto, TiltAwareStart,
                         ::testing::Values(TiltCase{"rot1_negative", -0.3, 0.0, 2},
                                           TiltCase{"rot1_positive", 0.3, 0.0, 1},
                                           TiltCase{"rot2_negative", 0.0, -0.3, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Auto, NearCircularRingsStartFromTheMeanCentre) {
  EllipseFit e;
  e.center = {99.5, 199.5};
  const double t = std::tan(*ring_two_theta(1e-10, 3.124));
  e.semi_minor = 1000.0 * t;  // a ring 0.1 m away in 100 µm pixels
  e.semi_major = e.semi_minor * 1.01;
  const std::vector<EllipseFit> ellipses = {e, e};
  const std::vector<std::optional<std::size_t>> ids = {0, std::nullopt};
  const auto boot = bootstrap_geometry(ellipses, ids, {3.124}, 1e-10, 1e-4, 1e-4);
  ASSERT_TRUE(boot.has_value());
  EXPECT_DOUBLE_EQ(boot->start.poni1, 0.01);
  EXPECT_DOUBLE_EQ(boot->start.poni2, 0.02);
  EXPECT_EQ(boot->start.rot1, 0.0);
  EXPECT_NEAR(boot->distance, 0.1, 1e-15);  // from the minor axis
  const std::vector<std::optional<std::size_t>> none(2);
  EXPECT_FALSE(bootstrap_geometry(ellipses, none, {3.124}, 1e-10, 1e-4, 1e-4));
}

TEST(Auto, RadialBandsOfShortScatteredArcsKeepTheirRings) {
  // Arcs of rings centred well off the image, scattered radially by ±2 px:
  // a free ellipse through such an arc bends into any eccentricity, so each
  // band is kept as its circle, one per ring, of the ring's radius.
  const Point centre{-600.0, 1000.0};
  const double radii[] = {900.0, 1100.0, 1300.0};
  std::vector<Point> peaks;
  SplitMix64 rng(3);
  for (const double r : radii) {
    for (int i = 0; i < 60; ++i) {
      const double t = -0.45 + 0.9 * static_cast<double>(i) / 59.0;
      const double dr = 2.0 * (2.0 * static_cast<double>(rng.index(1000001)) / 1e6 - 1.0);
      peaks.push_back({centre.d1 + (r + dr) * std::cos(t), centre.d2 + (r + dr) * std::sin(t)});
    }
  }
  const RingDetection d = radial_bands(peaks, centre);
  ASSERT_EQ(d.ellipses.size(), std::size(radii));
  for (std::size_t k = 0; k < d.ellipses.size(); ++k) {
    EXPECT_LE(d.ellipses[k].axis_ratio(), RadialBandSettings{}.max_axis_ratio);
    EXPECT_NEAR(d.ellipses[k].semi_major, radii[k], 0.03 * radii[k]);
  }
  std::size_t assigned = 0;
  for (const auto& a : d.assignments) assigned += a ? 1 : 0;
  EXPECT_EQ(assigned, peaks.size());
}

TEST(Auto, WideRingsAreJudgedAtTheirWidthAndAnotherCalibrantStillRefused) {
  // Rings 1.8 px wide: about a quarter of their peaks lie beyond the default
  // tolerance, yet the geometry is found and returned; the same peaks taken
  // for another lattice's rings are refused however wide they look.
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  const auto peaks = wide_ring_peaks(truth, 1.8, 300);
  AutoSettings s;
  s.method = AutoMethod::Auto;
  const AutoResult r = auto_calibrate(peaks, d, truth.wavelength, truth.pixel1, truth.pixel2, s);
  EXPECT_NEAR(r.refined.poni.poni1, truth.poni1, 0.5 * truth.pixel1);
  EXPECT_NEAR(r.refined.poni.poni2, truth.poni2, 0.5 * truth.pixel2);
  EXPECT_NEAR(r.refined.poni.distance, truth.distance, 1e-3 * truth.distance);
  EXPECT_GT(r.share_explained, 0.95);
  std::vector<double> primitive;
  for (int k : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11}) primitive.push_back(4.1569 / std::sqrt(static_cast<double>(k)));
  EXPECT_THROW(auto_calibrate(peaks, primitive, truth.wavelength, truth.pixel1, truth.pixel2, s), InvalidValue);
}

TEST(Auto, Failures) {
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  const auto peaks = as_points(ring_points(truth, d, 40));
  auto message = [&](std::span<const Point> p, std::vector<double> dd, double wl, AutoMethod m) {
    AutoSettings s;
    s.method = m;
    try {
      auto_calibrate(p, dd, wl, 1e-4, 1e-4, s);
    } catch (const InvalidValue& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string no_ellipses = "no ellipses detected by RANSAC";
  const std::string not_confident = "could not confidently assign ellipses to calibrant rings";
  const std::vector<Point> few(peaks.begin(), peaks.begin() + 9);
  EXPECT_EQ(message(few, d, 1e-10, AutoMethod::Ransac), no_ellipses);
  EXPECT_EQ(message({}, d, 1e-10, AutoMethod::Grid), no_ellipses);
  EXPECT_EQ(message({}, d, 1e-10, AutoMethod::Auto), no_ellipses);
  // Ring sizes of another lattice: no consistent identification, and no
  // single ellipse taken for one of its rings explains the peaks (the
  // message goes on to say why).
  const std::vector<double> other = {4.0, 3.9, 3.8, 1.0};
  EXPECT_TRUE(message(peaks, other, 1e-10, AutoMethod::Radial).starts_with(not_confident + ": "));
  EXPECT_EQ(message(peaks, d, 0.0, AutoMethod::Radial), not_confident);
  EXPECT_EQ(message(peaks, d, -1e-10, AutoMethod::Ransac), not_confident);
  EXPECT_THROW(auto_method_from_name("foo"), InvalidValue);
  EXPECT_EQ(auto_method_from_name("grid"), AutoMethod::Grid);
}

}  // namespace
}  // namespace velquist::calibration
