/*
 * Checks the crystallographic ring generator against hand-worked values. It covers each built-in
 * standard's d-spacings and multiplicities, systematic absences, ring order, merging and the d_min
 * cut, and a general monoclinic cell. It also covers the d_min needed to reach a scattering angle,
 * rejection of bad cells and limits, and lookup of standards and reflection rules by name.
 * Expected values come from closed forms evaluated here, with lattice constants repeated as
 * literals, so they are independent of the library's own route.
 */
#include "calibration/lattice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velquist::calibration {
namespace {

// The closed forms below and the metric-tensor route differ by rounding
// only: a few ulps of a d of order 1–60 Å.
constexpr double kRel = 1e-12;

// Throwing on an unknown key turns a missing table entry into a test failure instead of a null
// dereference.
const Standard& standard(const char* key) {
  const Standard* s = find_standard(key);
  if (s == nullptr) throw std::runtime_error(std::string("no standard ") + key);
  return *s;
}

// Lattice constants the closed forms use, written out again here so that a
// changed table entry shows up as a failure.
constexpr double kCeO2 = 5.411651, kLaB6 = 4.156826, kSi = 5.431179;
constexpr double kAl2O3A = 4.759137, kAl2O3C = 12.991831;
constexpr double kCr2O3A = 4.958760, kCr2O3C = 13.594200;
constexpr double kZnOA = 3.249820, kZnOC = 5.206610;
constexpr double kAgBh = 58.380;

// Hexagonal cell: 1/d² = 4/3·(h² + hk + k²)/a² + l²/c².
double hex_d(double a, double c, int h, int k, int l) {
  // For ZnO 101: 4/3 / 3.24982² + 1 / 5.20661² ≈ 0.16313, so d ≈ 2.476 Å.
  return 1.0 / std::sqrt(4.0 / 3.0 * (h * h + h * k + k * k) / (a * a) + l * l / (c * c));
}

struct Present {
  const char* name;
  const char* standard;
  double d;          // hand-derived d-spacing, Å
  int multiplicity;  // reflections on the ring, Friedel mates included
};

class StandardReflections : public ::testing::TestWithParam<Present> {};

TEST_P(StandardReflections, ListHasTheRingWithItsMultiplicity) {
  const Present& c = GetParam();
  const Standard& s = standard(c.standard);
  // A d_min of 0.5 Å reaches every listed ring; exactly one ring must sit at the expected d, so a
  // duplicate or split ring fails as surely as a missing one.
  const std::vector<Ring> rings = lattice_rings(s.lattice, s.rule, 0.5);
  int hits = 0;
  for (const Ring& r : rings) {
    if (std::fabs(r.d_angstrom - c.d) <= kRel * c.d) {
      ++hits;
      EXPECT_EQ(r.multiplicity, c.multiplicity);
    }
  }
  EXPECT_EQ(hits, 1) << "d = " << c.d;
}

// Cubic d is a/√(h² + k² + l²), so CeO2 111 is 5.411651/√3 ≈ 3.1244 Å; multiplicities count signed
// permutations, 8 for 111 and 24 for 311, and reflections sharing a sum, such as 300 and 221 at 9,
// add theirs.
INSTANTIATE_TEST_SUITE_P(
    Lattice, StandardReflections,
    ::testing::Values(
        Present{"CeO2_111", "ceo2", kCeO2 / std::sqrt(3.0), 8}, Present{"CeO2_200", "ceo2", kCeO2 / 2.0, 6},
        Present{"CeO2_220", "ceo2", kCeO2 / std::sqrt(8.0), 12},
        Present{"CeO2_311", "ceo2", kCeO2 / std::sqrt(11.0), 24},
        // 511 and 333 share h² + k² + l² = 27: one ring of 24 + 8.
        Present{"CeO2_511_333", "ceo2", kCeO2 / std::sqrt(27.0), 32},
        Present{"LaB6_100", "lab6", kLaB6, 6}, Present{"LaB6_110", "lab6", kLaB6 / std::sqrt(2.0), 12},
        Present{"LaB6_111", "lab6", kLaB6 / std::sqrt(3.0), 8},
        Present{"LaB6_300_221", "lab6", kLaB6 / 3.0, 6 + 24},
        Present{"Si_111", "si", kSi / std::sqrt(3.0), 8}, Present{"Si_220", "si", kSi / std::sqrt(8.0), 12},
        Present{"Si_311", "si", kSi / std::sqrt(11.0), 24}, Present{"Si_400", "si", kSi / 4.0, 6},
        Present{"Si_331", "si", kSi / std::sqrt(19.0), 24},
        // R-3c: 012 and its equivalents under -3m (hkil: 6 + Friedel mates).
        Present{"Al2O3_012", "al2o3", hex_d(kAl2O3A, kAl2O3C, 0, 1, 2), 6},
        Present{"Al2O3_104", "al2o3", hex_d(kAl2O3A, kAl2O3C, 1, 0, 4), 6},
        Present{"Al2O3_110", "al2o3", kAl2O3A / 2.0, 6}, Present{"Al2O3_006", "al2o3", kAl2O3C / 6.0, 2},
        Present{"Al2O3_113", "al2o3", hex_d(kAl2O3A, kAl2O3C, 1, 1, 3), 12},
        Present{"Cr2O3_012", "cr2o3", hex_d(kCr2O3A, kCr2O3C, 0, 1, 2), 6},
        Present{"Cr2O3_104", "cr2o3", hex_d(kCr2O3A, kCr2O3C, 1, 0, 4), 6},
        Present{"Cr2O3_110", "cr2o3", kCr2O3A / 2.0, 6},
        Present{"ZnO_100", "zno", kZnOA * std::sqrt(3.0) / 2.0, 6}, Present{"ZnO_002", "zno", kZnOC / 2.0, 2},
        Present{"ZnO_101", "zno", hex_d(kZnOA, kZnOC, 1, 0, 1), 12},
        Present{"ZnO_110", "zno", kZnOA / 2.0, 6}, Present{"ZnO_112", "zno", hex_d(kZnOA, kZnOC, 1, 1, 2), 12},
        Present{"AgBh_001", "agbh", kAgBh, 2}, Present{"AgBh_002", "agbh", kAgBh / 2.0, 2},
        Present{"AgBh_007", "agbh", kAgBh / 7.0, 2}),
    [](const auto& i) { return std::string(i.param.name); });

struct Absent {
  const char* name;
  const char* standard;
  int h, k, l;
};

class ForbiddenReflections : public ::testing::TestWithParam<Absent> {};

TEST_P(ForbiddenReflections, NeitherAllowedNorListed) {
  const Absent& c = GetParam();
  const Standard& s = standard(c.standard);
  EXPECT_FALSE(reflection_allowed(s.rule, c.h, c.k, c.l));
  // No other reflection shares these d-spacings, so no ring may lie there.
  const double d = d_spacing(s.lattice, c.h, c.k, c.l);
  for (const Ring& r : lattice_rings(s.lattice, s.rule, 0.5)) {
    EXPECT_GT(std::fabs(r.d_angstrom - d), 1e-6 * d) << "ring " << r.hkl[0] << r.hkl[1] << r.hkl[2];
  }
}

// CeO2 is face-centred, so mixed-parity indices vanish; Si's diamond rule also drops all-even
// reflections with h + k + l = 4n + 2, such as 200, 222 and 442, and 600 at the same d; the
// hexagonal standards lose certain 00l and hkl orders.
INSTANTIATE_TEST_SUITE_P(Lattice, ForbiddenReflections,
                         ::testing::Values(Absent{"CeO2_100", "ceo2", 1, 0, 0}, Absent{"CeO2_110", "ceo2", 1, 1, 0},
                                           Absent{"CeO2_210", "ceo2", 2, 1, 0}, Absent{"Si_200", "si", 2, 0, 0},
                                           Absent{"Si_222", "si", 2, 2, 2}, Absent{"Si_600_442", "si", 4, 4, 2},
                                           Absent{"Al2O3_003", "al2o3", 0, 0, 3},
                                           Absent{"Al2O3_101", "al2o3", 1, 0, 1},
                                           Absent{"Al2O3_009", "al2o3", 0, 0, 9},
                                           Absent{"Cr2O3_003", "cr2o3", 0, 0, 3},
                                           Absent{"ZnO_001", "zno", 0, 0, 1}, Absent{"ZnO_111", "zno", 1, 1, 1},
                                           Absent{"ZnO_003", "zno", 0, 0, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Lattice, SilverBehenateHasOnlyItsLayerOrders) {
  const Standard& s = standard("agbh");
  EXPECT_FALSE(reflection_allowed(s.rule, 1, 0, 0));
  EXPECT_FALSE(reflection_allowed(s.rule, 1, 1, 1));
  // With d_min = a/40 the layer orders l = 1..40 give exactly 40 rings at a/l, each of
  // multiplicity 2.
  const std::vector<Ring> rings = lattice_rings(s.lattice, s.rule, kAgBh / 40.0);
  ASSERT_EQ(rings.size(), 40u);
  for (std::size_t i = 0; i < rings.size(); ++i) {
    EXPECT_NEAR(rings[i].d_angstrom, kAgBh / static_cast<double>(i + 1), kRel * kAgBh);
    EXPECT_EQ(rings[i].multiplicity, 2);
  }
}

TEST(Lattice, RingsDescendAndStopAtDMin) {
  // For every standard, rings descend by more than the merge tolerance and stop at d_min; lowering
  // d_min from 0.4 to 0.2 Å only appends rings, leaving the first bit-identical.
  for (const Standard& s : standards()) {
    const std::vector<Ring> rings = lattice_rings(s.lattice, s.rule, 0.4);
    ASSERT_FALSE(rings.empty()) << s.name;
    for (std::size_t i = 1; i < rings.size(); ++i) {
      EXPECT_LT(rings[i].d_angstrom, rings[i - 1].d_angstrom * (1.0 - kRingMergeRelative)) << s.name;
    }
    EXPECT_GE(rings.back().d_angstrom, 0.4) << s.name;
    // Halving d_min keeps every ring and only adds smaller ones.
    const std::vector<Ring> more = lattice_rings(s.lattice, s.rule, 0.2);
    ASSERT_GT(more.size(), rings.size()) << s.name;
    for (std::size_t i = 0; i < rings.size(); ++i) EXPECT_EQ(more[i].d_angstrom, rings[i].d_angstrom) << s.name;
    EXPECT_LT(more[rings.size()].d_angstrom, 0.4) << s.name;
  }
}

TEST(Lattice, PrimitiveCubicRingsAreTheSumsOfThreeSquares) {
  // Every s = h² + k² + l² ≤ 30 except those of the form 4^a(8b + 7)
  // (7, 15, 23, 28), by Legendre's three-square theorem.
  const double a = kLaB6;
  // d_min = a/√30 admits every sum up to 30; under the primitive rule that gives 30 − 4 = 26
  // rings, one per representable sum, in descending d.
  const std::vector<Ring> rings = lattice_rings(standard("lab6").lattice, ReflectionRule::Primitive, a / std::sqrt(30.0));
  std::vector<int> sums;
  for (int s = 1; s <= 30; ++s) {
    if (s != 7 && s != 15 && s != 23 && s != 28) sums.push_back(s);
  }
  ASSERT_EQ(rings.size(), sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_NEAR(rings[i].d_angstrom, a / std::sqrt(sums[i]), kRel * a);
}

TEST(Lattice, CeO2OpensWithItsTextbookRings) {
  const std::vector<Ring> rings = lattice_rings(standard("ceo2").lattice, ReflectionRule::FaceCentred, 1.0);
  // Face-centred sums come from indices all odd or all even: 3 (111), 4 (200), 8 (220), 11 (311)
  // and so on; 27 gives d ≈ 1.041 Å, still above the 1.0 Å cut.
  const int sums[] = {3, 4, 8, 11, 12, 16, 19, 20, 24, 27};
  ASSERT_GE(rings.size(), std::size(sums));
  for (std::size_t i = 0; i < std::size(sums); ++i) {
    EXPECT_NEAR(rings[i].d_angstrom, kCeO2 / std::sqrt(sums[i]), kRel * kCeO2) << "ring " << i;
  }
}

TEST(Lattice, MonoclinicCellMatchesItsClosedForm) {
  // 1/d² = (h²/a² + k² sin²β/b² + l²/c² − 2hl cos β/(ac)) / sin²β.
  const Lattice cell{5.0, 7.0, 9.0, 90.0, 104.0, 90.0};
  const double beta = 104.0 * std::numbers::pi / 180.0, sb = std::sin(beta), cb = std::cos(beta);
  // Mixed-sign pairs such as 101 and 10−1 differ only through the −2hl cos β term; with cos 104° ≈
  // −0.242 it adds about 0.0108 for 101 and subtracts it for 10−1.
  const int hkl[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, -1}, {2, 3, -4}, {-1, 2, 5}};
  for (const auto& m : hkl) {
    const double h = m[0], k = m[1], l = m[2];
    const double inv = (h * h / 25.0 + k * k * sb * sb / 49.0 + l * l / 81.0 - 2 * h * l * cb / 45.0) / (sb * sb);
    // The tolerance is absolute, kRel scaled for d of order 10 Å.
    EXPECT_NEAR(d_spacing(cell, m[0], m[1], m[2]), 1.0 / std::sqrt(inv), kRel * 10.0) << h << k << l;
  }
}

TEST(Lattice, NearlyCoincidentReflectionsShareARing) {
  // b a few parts in 1e7 longer than a: 100 and 010 are one ring of 4;
  // a part in 1e3 apart, they are two rings of 2.
  const std::vector<Ring> merged = lattice_rings({3.0, 3.0 * (1 + 3e-7), 10.0, 90, 90, 90}, ReflectionRule::Primitive, 2.9);
  ASSERT_EQ(merged.size(), 4u);  // 001, 002, 003, then {100, 010}
  const Ring& pair = merged[3];
  EXPECT_EQ(pair.multiplicity, 4);
  // The merged ring's d is the mean of the two, 3(1 + 1.5e-7).
  EXPECT_NEAR(pair.d_angstrom, 3.0 * (1 + 1.5e-7), 1e-12);
  // At 3.003 Å the two are a relative 1e-3 apart and stay separate: 010 at 3.003 Å, then 100 at
  // 3.0 Å, each one Friedel pair.
  const std::vector<Ring> apart = lattice_rings({3.0, 3.003, 10.0, 90, 90, 90}, ReflectionRule::Primitive, 2.9);
  ASSERT_EQ(apart.size(), 5u);
  EXPECT_EQ(apart[3].multiplicity, 2);
  EXPECT_EQ(apart[4].multiplicity, 2);
}

TEST(Lattice, DMinForTwoThetaReachesTheLastRing) {
  const double wl = 0.4e-10, tth = 50.0 * std::numbers::pi / 180.0, margin = 2.0 * std::numbers::pi / 180.0;
  // With a 0.4 Å wavelength, the returned d_min puts the last ring at 2θ = 50° plus the 2° margin.
  const double d_min = d_min_for_two_theta(wl, tth, margin);
  EXPECT_NEAR(*ring_two_theta(wl, d_min), tth + margin, 1e-12);
  // 3 + 1 = 4 rad exceeds π, so no ring reaches it and the result is λ/2 = 0.2, the wavelength in
  // metres and d in Å.
  EXPECT_DOUBLE_EQ(d_min_for_two_theta(wl, 3.0, 1.0), 0.2);  // capped at backscattering: λ/2
}

TEST(Lattice, RefusesBadInput) {
  const Lattice cubic{4.0, 4.0, 4.0, 90, 90, 90};
  EXPECT_THROW(lattice_rings(cubic, ReflectionRule::Primitive, 0.0), InvalidValue);
  EXPECT_THROW(lattice_rings(cubic, ReflectionRule::Primitive, NAN), InvalidValue);
  // a/d_min = 4000 means indices −4000..4000 per axis, 8001³ ≈ 5.1e11 candidates, which must be
  // refused rather than enumerated.
  EXPECT_THROW(lattice_rings(cubic, ReflectionRule::Primitive, 1e-3), InvalidValue);  // 8001³ reflections
  EXPECT_THROW(lattice_rings({-4.0, 4.0, 4.0, 90, 90, 90}, ReflectionRule::Primitive, 1.0), InvalidValue);
  EXPECT_THROW(lattice_rings({4.0, 4.0, 4.0, 90, 90, 180}, ReflectionRule::Primitive, 1.0), InvalidValue);
  // α = β = 30° with γ = 90° makes the squared cell volume 1 − 0.75 − 0.75 = −0.5, so no real cell
  // exists; γ = 180° flattens it.
  EXPECT_THROW(lattice_rings({4.0, 4.0, 4.0, 30, 30, 90}, ReflectionRule::Primitive, 1.0), InvalidValue);  // no cell
  EXPECT_THROW(d_min_for_two_theta(0.0, 1.0, 0.0), InvalidValue);
  // A zero wavelength or zero 2θ leaves no cut-off to compute.
  EXPECT_THROW(d_min_for_two_theta(1e-10, 0.0, 0.0), InvalidValue);
}

TEST(Lattice, StandardsByNameAndAlias) {
  std::set<std::string> names;
  for (const Standard& s : standards()) names.insert(s.name);
  EXPECT_EQ(names, (std::set<std::string>{"AgBh", "Al2O3", "CeO2", "Cr2O3", "LaB6", "Si", "ZnO"}));
  // Lookup trims spaces and accepts alternative spellings and a mineral name; an unknown name
  // gives nullptr rather than throwing.
  EXPECT_STREQ(find_standard(" CeO2 ")->name, "CeO2");
  EXPECT_STREQ(find_standard("Silver Behenate")->name, "AgBh");
  EXPECT_STREQ(find_standard("silver-behenate")->name, "AgBh");
  EXPECT_STREQ(find_standard("corundum")->name, "Al2O3");
  EXPECT_EQ(find_standard("unobtainium"), nullptr);
  const Calibrant cal = standard_calibrant(standard("si"), 1.0);
  EXPECT_EQ(cal.name(), "Si");
  // The seven Si rings are those with d ≥ 1 Å: 511/333 at 5.431179/√27 ≈ 1.045 Å is last, and 440
  // at ≈ 0.960 Å is left out; index 3 is 400 at a/4.
  ASSERT_EQ(cal.n_rings(), 7u);  // 111, 220, 311, 400, 331, 422, 511/333
  EXPECT_NEAR(cal.d_spacings()[3], kSi / 4.0, kRel * kSi);
}

TEST(Lattice, RuleNamesRoundTrip) {
  for (const Standard& s : standards()) {
    // Every standard's rule must survive rule → name → rule; parsing trims spaces, and an
    // unrecognised name gives an empty optional.
    EXPECT_EQ(reflection_rule_from_name(reflection_rule_name(s.rule)), s.rule) << s.name;
  }
  EXPECT_EQ(reflection_rule_from_name(" Diamond "), ReflectionRule::Diamond);
  EXPECT_FALSE(reflection_rule_from_name("body_centred").has_value());
}

}  // namespace
}  // namespace velquist::calibration
