#include "calibration/ring_identity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/calibrant.hpp"

namespace velquist::calibration {
namespace {

// LaB6-like spacings (Å), 1 Å wavelength, 1000 px distance.
const std::vector<double> kD = {4.1569, 2.9394, 2.4000, 2.0785, 1.8590, 1.6971, 1.4697, 1.3856};
constexpr double kLambda = 1e-10;

EllipseFit ring_of_size(double semi_major) {
  EllipseFit e;
  e.semi_major = semi_major;
  e.semi_minor = semi_major;
  return e;
}

// Ellipses exactly on the given rings (by ring index), plus extra sizes.
std::vector<EllipseFit> ellipses_for(std::vector<std::size_t> rings, std::vector<double> extra = {}) {
  std::vector<double> sizes = std::move(extra);
  for (const std::size_t k : rings) sizes.push_back(1000.0 * std::tan(*ring_two_theta(kLambda, kD[k])));
  std::sort(sizes.begin(), sizes.end());
  std::vector<EllipseFit> out;
  for (const double a : sizes) out.push_back(ring_of_size(a));
  return out;
}

using Rings = std::vector<std::optional<std::size_t>>;
constexpr std::nullopt_t kNone = std::nullopt;

struct IdCase {
  const char* name;
  std::vector<EllipseFit> ellipses;
  double wavelength;
  std::size_t min_matches;
  Rings expected;
  std::size_t n_matched;
  bool confident;
};

class RingIdentity : public ::testing::TestWithParam<IdCase> {};

TEST_P(RingIdentity, AssignsRings) {
  const IdCase& c = GetParam();
  RingIdSettings s;
  s.min_matches = c.min_matches;
  const RingIdResult r = identify_rings(c.ellipses, kD, c.wavelength, s);
  EXPECT_EQ(r.ring_index, c.expected);
  EXPECT_EQ(r.anchor_ring, c.expected.empty() ? std::nullopt : c.expected[0]);
  EXPECT_EQ(r.n_matched, c.n_matched);
  EXPECT_EQ(r.confident, c.confident);
}

INSTANTIATE_TEST_SUITE_P(
    RingId, RingIdentity,
    ::testing::Values(
        IdCase{"ring_3_missing", ellipses_for({0, 1, 2, 4, 5}), kLambda, 3, {0, 1, 2, 4, 5}, 5, true},
        IdCase{"smallest_is_ring_1", ellipses_for({1, 2, 4, 5}), kLambda, 3, {1, 2, 4, 5}, 4, true},
        // 430 px lies 3.7 % below ring 2 (446 px at this distance): no ring within 2 %.
        IdCase{"spurious_ellipse", ellipses_for({0, 1, 2, 3}, {430.0}), kLambda, 3, {0, 1, kNone, 2, 3}, 4, true},
        IdCase{"too_few_matches", ellipses_for({0, 1}), kLambda, 3, {kNone, kNone}, 0, false},
        IdCase{"min_matches_zero_without_hypothesis", {ring_of_size(-1.0)}, kLambda, 0, {kNone}, 0, true},
        IdCase{"no_ring_below_90_degrees", ellipses_for({0, 1, 2}), 1e-8, 3, {kNone, kNone, kNone}, 0, false},
        IdCase{"no_ellipses", {}, kLambda, 3, {}, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RingIdentityOrder, UnsortedInputKeepsTheGivenOrder) {
  // Largest first: upward from the anchor only higher rings may follow, so
  // a descending list cannot chain more than the anchor itself.
  std::vector<EllipseFit> e = ellipses_for({0, 1, 2});
  std::reverse(e.begin(), e.end());
  const RingIdResult r = identify_rings(e, kD, kLambda, RingIdSettings{});
  EXPECT_EQ(r.n_matched, 0u);
  EXPECT_FALSE(r.confident);
}

// The hypotheses auto-calibration draws on, with every ring allowed as the
// anchor: a frame showing only rings 5 to 7 of a list is labelled, where
// anchors up to position 4 cannot.
TEST(RingHypotheses, AnyRingAnchors) {
  const std::vector<EllipseFit> outer = ellipses_for({5, 6, 7});
  EXPECT_FALSE(identify_rings(outer, kD, kLambda, RingIdSettings{0.02, 4, 3}).confident);
  const auto hyps = ring_hypotheses(outer, kD, kLambda, RingIdSettings{0.02, kD.size(), 3}, 4);
  ASSERT_FALSE(hyps.empty());
  EXPECT_EQ(hyps.front().ring_index, (Rings{5, 6, 7}));
}

TEST(RingIdentityRepr, Format) {
  RingIdResult r;
  r.n_matched = 5;
  r.confident = true;
  r.anchor_ring = 0;
  EXPECT_EQ(r.repr(), "RingIdResult(n_matched=5, confident=true, anchor_ring=Some(0))");
  r.anchor_ring.reset();
  r.confident = false;
  EXPECT_EQ(r.repr(), "RingIdResult(n_matched=5, confident=false, anchor_ring=None)");
}

}  // namespace
}  // namespace velquist::calibration
