#include "calibration/refinement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "calibration/ring_points.hpp"
#include "core/error.hpp"

namespace velquist::calibration {
namespace {

using testing::cubic_d_spacings;
using testing::ring_points;
using testing::test_geometry;

// Exact synthetic points: the fit must land on the generating geometry to
// within what a 2θ residual of ~1e-13 rad can resolve.
constexpr double kDistRel = 1e-7;
constexpr double kPoniM = 1e-9;
constexpr double kRotRad = 1e-8;

void expect_geometry(const poni::PoniParams& got, const poni::PoniParams& want) {
  EXPECT_NEAR(got.distance, want.distance, kDistRel * want.distance);
  EXPECT_NEAR(got.poni1, want.poni1, kPoniM);
  EXPECT_NEAR(got.poni2, want.poni2, kPoniM);
  EXPECT_NEAR(got.rot1, want.rot1, kRotRad);
  EXPECT_NEAR(got.rot2, want.rot2, kRotRad);
  EXPECT_NEAR(got.wavelength, want.wavelength, 1e-9 * want.wavelength);
}

poni::PoniParams perturbed(poni::PoniParams p) {
  p.distance *= 1.03;
  p.poni1 += 4e-4;
  p.poni2 -= 3e-4;
  p.rot1 += 0.01;
  p.rot2 -= 0.008;
  return p;
}

struct ConvergeCase {
  const char* name;
  double rot1, rot2, rot3;
  Loss loss;
  bool drop_rings;  // give no rings and let auto-assignment find them
};

class RefineConverges : public ::testing::TestWithParam<ConvergeCase> {};

TEST_P(RefineConverges, BackToTheGeneratingGeometry) {
  const ConvergeCase& c = GetParam();
  const auto truth = test_geometry(0.1, c.rot1, c.rot2, c.rot3);
  const auto d = cubic_d_spacings();
  ControlPoints pts = ring_points(truth, d, 24);
  ASSERT_GT(pts.size(), 100u);
  if (c.drop_rings) {
    for (auto& r : pts.ring) r.reset();
  }
  RefineSettings s;
  s.loss = c.loss;
  s.auto_assign = c.drop_rings;
  const auto start = perturbed(truth);
  const CalibrationResult res = refine(start, pts, d, s);
  expect_geometry(res.poni, truth);
  // 2θ does not depend on rot3: it must come back exactly as given.
  EXPECT_EQ(res.poni.rot3, start.rot3);
  EXPECT_EQ(res.poni.pixel1, truth.pixel1);
  EXPECT_LT(res.rms_rad, 1e-10);
  EXPECT_GT(res.n_iter, 1u);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    EXPECT_TRUE(res.inliers[i]);
    ASSERT_TRUE(res.assignments[i].has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, RefineConverges,
    ::testing::Values(ConvergeCase{"l2_flat", 0.0, 0.0, 0.0, Loss::l2(), false},
                      ConvergeCase{"l2_tilted", 0.05, -0.03, 0.0, Loss::l2(), false},
                      ConvergeCase{"l2_rot3_kept", 0.02, 0.01, 0.4, Loss::l2(), false},
                      ConvergeCase{"huber_tilted", 0.05, -0.03, 0.0, Loss::huber(1e-3), false},
                      ConvergeCase{"huber_auto_assign", 0.02, 0.01, 0.0, Loss::huber(1e-3), true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Refinement, HuberResistsOutliersThatPullL2Away) {
  const auto truth = test_geometry(0.1, 0.02, 0.01);
  const auto d = cubic_d_spacings();
  ControlPoints pts = ring_points(truth, d, 24);
  // Mislabel every tenth point with the next ring: a gross outlier.
  for (std::size_t i = 0; i < pts.size(); i += 10) *pts.ring[i] = std::min(*pts.ring[i] + 1, d.size() - 1);
  RefineSettings huber;
  huber.loss = Loss::huber(1e-4);
  const auto rh = refine(perturbed(truth), pts, d, huber);
  const auto rl = refine(perturbed(truth), pts, d, RefineSettings{});
  EXPECT_LT(std::fabs(rh.poni.distance - truth.distance), 0.1 * std::fabs(rl.poni.distance - truth.distance));
  EXPECT_FALSE(rh.inliers.empty());
}

TEST(Refinement, RotationSteppingPastPiComesBackWrapped) {
  // Detector facing back to the sample (rot1 near π): rings in backscattering.
  const double pi = 3.14159265358979323846;
  auto truth = test_geometry(0.1, -pi + 0.01, 0.0);
  const std::vector<double> d = {0.56, 0.54, 0.52, 0.51};  // 2θ from 126° to 157° at 1 Å
  ControlPoints pts = ring_points(truth, d, 24, 2048.0, 3.2);
  ASSERT_GT(pts.size(), 40u);
  auto start = truth;
  start.rot1 = pi - 0.01;  // the same tilt 0.02 rad away, on the other side of π
  const auto res = refine(start, pts, d, RefineSettings{});
  EXPECT_NEAR(res.poni.rot1, truth.rot1, kRotRad);
  EXPECT_GT(res.poni.rot1, -pi);
  EXPECT_LE(res.poni.rot1, pi);
}

TEST(Refinement, FixedParametersStayAndWavelengthCanBeFreed) {
  const auto truth = test_geometry(0.1, 0.02, 0.01);
  const auto d = cubic_d_spacings();
  const ControlPoints pts = ring_points(truth, d, 24);

  RefineSettings fix_dist;
  fix_dist.fixed = fix_flags_from_names({"wl", "dist"});
  auto start = perturbed(truth);
  start.distance = truth.distance;  // held at the truth, the rest recovered
  auto res = refine(start, pts, d, fix_dist);
  EXPECT_EQ(res.poni.distance, truth.distance);
  expect_geometry(res.poni, truth);

  // Distance held wrong: the others cannot fit the rings exactly.
  start.distance = truth.distance * 1.01;
  res = refine(start, pts, d, fix_dist);
  EXPECT_EQ(res.poni.distance, start.distance);
  EXPECT_GT(res.rms_rad, 1e-6);

  // All seven free: a wavelength error is recovered with the distance fixed
  // by the ring sizes only up to the λ–distance coupling, so check the fit.
  RefineSettings all_free;
  all_free.fixed = fix_flags_from_names({});
  start = truth;
  start.wavelength *= 1.0005;
  res = refine(start, pts, d, all_free);
  EXPECT_NE(res.poni.wavelength, start.wavelength);
  EXPECT_LT(res.rms_rad, 1e-9);
}

TEST(Refinement, AutoAssignmentLeavesFarPointsOut) {
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  ControlPoints pts = ring_points(truth, d, 12);
  for (auto& r : pts.ring) r.reset();
  pts.add(1020.5, 1002.5, std::nullopt);  // at the beam centre: 2θ ≈ 0, far from every ring
  RefineSettings s;
  s.auto_assign = true;
  const auto res = refine(truth, pts, d, s);
  EXPECT_FALSE(res.assignments.back().has_value());
  EXPECT_FALSE(res.inliers.back());
  EXPECT_EQ(*res.assignments.front(), 0u);
  EXPECT_LT(res.rms_rad, 1e-12);  // the unassigned point does not count in chi2
}

TEST(Refinement, ZeroIterationsReturnTheStart) {
  const auto truth = test_geometry(0.1);
  const auto d = cubic_d_spacings();
  RefineSettings s;
  s.max_iter = 0;
  const auto start = perturbed(truth);
  const auto res = refine(start, ring_points(truth, d, 8), d, s);
  EXPECT_EQ(res.poni, start);
  EXPECT_EQ(res.n_iter, 1u);
}

struct ErrorCase {
  const char* name;
  std::size_t n_points;
  double wavelength;
  std::optional<std::size_t> first_ring;  // ring of point 0
  bool auto_assign;
  std::vector<std::string> fix;
  const char* message;
};

class RefineErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case breaks the checks from its own onwards, so the message shows
// that the earlier check wins.
TEST_P(RefineErrors, ReportInOrder) {
  const ErrorCase& c = GetParam();
  const auto d = cubic_d_spacings();
  ControlPoints pts;
  for (std::size_t i = 0; i < c.n_points; ++i) pts.add(1000.0 + i, 1000.0, i == 0 ? c.first_ring : 1);
  auto start = test_geometry();
  start.wavelength = c.wavelength;
  RefineSettings s;
  s.auto_assign = c.auto_assign;
  s.fixed = fix_flags_from_names(c.fix);
  try {
    refine(start, pts, d, s);
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, RefineErrors,
    ::testing::Values(
        ErrorCase{"no_points", 0, -1.0, 99, false, {}, "no control points provided"},
        ErrorCase{"bad_wavelength", 1, -1.0, 99, false, {}, "wavelength must be positive and finite"},
        ErrorCase{"nan_wavelength", 1, NAN, 99, false, {}, "wavelength must be positive and finite"},
        ErrorCase{"ring_out_of_range", 2, 1e-10, 10, false, {},
                  "point 0 references ring 10 but calibrant has only 10 rings"},
        ErrorCase{"missing_ring", 2, 1e-10, std::nullopt, false, {},
                  "point 0 has no ring assigned but auto_assign_rings is off"},
        ErrorCase{"underdetermined", 2, 1e-10, 0, false, {},
                  "underdetermined: 2 effective points < 7 free parameters"},
        // rot3 is held by the solver but still counts as free here.
        ErrorCase{"underdetermined_default", 5, 1e-10, 0, false, {"wl"},
                  "underdetermined: 5 effective points < 6 free parameters"},
        ErrorCase{"unassigned_not_effective", 6, 1e-10, std::nullopt, true, {"wl"},
                  "underdetermined: 5 effective points < 6 free parameters"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Refinement, NamesOfFixAndLoss) {
  EXPECT_EQ(fix_flags_from_names({"distance", "rot3"}),
            (FixFlags{true, false, false, false, false, true, false}));
  EXPECT_EQ(default_fix_flags(), (FixFlags{false, false, false, false, false, false, true}));
  EXPECT_THROW(
      {
        try {
          fix_flags_from_names({"poni1", "Distance"});
        } catch (const InvalidValue& e) {
          EXPECT_STREQ(e.what(), "unknown parameter 'Distance' in fix list");
          throw;
        }
      },
      InvalidValue);
  EXPECT_EQ(loss_from_name("huber").c, 1e-3);
  EXPECT_EQ(loss_from_name("least_squares").kind, Loss::Kind::L2);
  EXPECT_EQ(loss_from_dict_type("huber", 2e-3).c, 2e-3);
  EXPECT_THROW(loss_from_dict_type("lsq", std::nullopt), InvalidValue);
  EXPECT_THROW(loss_from_dict_type("huber", std::nullopt), InvalidValue);
}

}  // namespace
}  // namespace velquist::calibration
