#pragma once
// Calibrant rings generated from a crystal lattice: every reflection (hkl)
// the space group allows, down to a smallest d-spacing, merged into rings of
// equal d. Lengths in ångström, angles in degrees.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/calibrant.hpp"

namespace velquist::calibration {

// Unit cell: edge lengths a, b, c (Å) and the angles α (b∧c), β (a∧c),
// γ (a∧b) in degrees.
struct Lattice {
  double a = 0.0, b = 0.0, c = 0.0;
  double alpha_deg = 90.0, beta_deg = 90.0, gamma_deg = 90.0;
};

// Which reflections a structure shows: the space group's conditions, with
// the conditions of the occupied sites where those remove whole families
// (diamond, wurtzite).
enum class ReflectionRule {
  Primitive,      // no condition (Pm-3m: LaB6)
  FaceCentred,    // h, k, l all even or all odd (Fm-3m: CeO2)
  Diamond,        // Fd-3m with atoms on 8a only: all odd, or all even with h+k+l = 4n (Si)
  CorundumR3c,    // R-3c, hexagonal axes (obverse): -h+k+l = 3n, and l even when h, k or h+k is 0
  WurtziteP63mc,  // P6_3mc, all atoms on 2b: l even or h-k not a multiple of 3 (ZnO)
  Layers,         // only the 00l layer reflections (lamellar soaps: silver behenate)
};

// The rule's name ("primitive", "face_centred", "diamond", "corundum_r3c",
// "wurtzite_p63mc", "layers") and back; nothing for an unknown name.
const char* reflection_rule_name(ReflectionRule rule);
std::optional<ReflectionRule> reflection_rule_from_name(std::string_view name);

// Whether (h, k, l) is a reflection the rule allows; (0, 0, 0) never is.
bool reflection_allowed(ReflectionRule rule, int h, int k, int l);

// d-spacing (Å) of (h, k, l), from the reciprocal metric tensor. Throws
// InvalidValue for a cell that is not a cell (non-positive or non-finite
// edges, angles outside (0, 180), a flat cell).
double d_spacing(const Lattice& lattice, int h, int k, int l);

// One ring: reflections of (nearly) equal d.
struct Ring {
  double d_angstrom = 0.0;   // multiplicity-weighted mean of the members' d
  int multiplicity = 0;      // number of (h, k, l) in the ring, Friedel mates included
  std::array<int, 3> hkl{};  // a representative: the member with the largest (h, k, l)
};

// Reflections whose d differ from the largest d of their ring by at most this
// fraction belong to that ring. 1e-5 in d is 1e-5·tan θ in 2θ: far below a
// pixel on any detector, so such reflections form one ring on every frame,
// while rings a detector can resolve stay apart. Exact coincidences (cubic
// 333 and 511) differ by rounding only.
inline constexpr double kRingMergeRelative = 1e-5;

// Every ring with d ≥ d_min (Å), largest d first. Throws InvalidValue for a
// bad cell, a d_min that is not positive and finite, or a search that would
// exceed a few hundred million (h, k, l).
std::vector<Ring> lattice_rings(const Lattice& lattice, ReflectionRule rule, double d_min_angstrom);

// The smallest d (Å) whose ring lies at or below 2θ_max + margin (radians)
// at wavelength λ (metres); the sum is capped at π (backscattering), where
// d_min = λ/2.
double d_min_for_two_theta(double wavelength_m, double two_theta_max_rad, double margin_rad);

// A built-in reference material.
struct Standard {
  const char* key;      // lower-case lookup name
  const char* name;     // display name, the calibrant's name
  Lattice lattice;
  ReflectionRule rule;
  const char* source;   // where the constants come from
};

// The built-in standards, in a fixed order.
const std::vector<Standard>& standards();

// A standard by name, any letter case, spaces and hyphens read as
// underscores, common aliases accepted ("silver_behenate" for AgBh); null
// when unknown.
const Standard* find_standard(std::string_view name);

// The standard's calibrant: its rings' d-spacings down to d_min.
Calibrant standard_calibrant(const Standard& standard, double d_min_angstrom);

}  // namespace velquist::calibration
