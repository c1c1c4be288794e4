#include "calibration/lattice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"

namespace velquist::calibration {

namespace {

int mod(int v, int n) { return ((v % n) + n) % n; }

// cos of an angle in degrees, exact for the right angle and the hexagonal
// 120° so that orthogonal and hexagonal cells give the textbook d-spacings
// to the last bits.
double cos_deg(double deg) {
  if (deg == 90.0) return 0.0;
  if (deg == 120.0) return -0.5;
  if (deg == 60.0) return 0.5;
  return std::cos(deg * std::numbers::pi / 180.0);
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Reciprocal metric tensor G* = G⁻¹ of the direct metric tensor
// G_ij = a_i·a_j; 1/d² = hᵀ G* h.
Matrix3 reciprocal_metric(const Lattice& l) {
  const double edges[3] = {l.a, l.b, l.c};
  for (const double e : edges) {
    if (!(e > 0.0 && std::isfinite(e))) throw InvalidValue("lattice edges must be positive and finite");
  }
  const double angles[3] = {l.alpha_deg, l.beta_deg, l.gamma_deg};
  for (const double g : angles) {
    if (!(g > 0.0 && g < 180.0)) throw InvalidValue("lattice angles must lie between 0 and 180 degrees");
  }
  const double ca = cos_deg(l.alpha_deg), cb = cos_deg(l.beta_deg), cg = cos_deg(l.gamma_deg);
  const Matrix3 g{{{l.a * l.a, l.a * l.b * cg, l.a * l.c * cb},
                   {l.a * l.b * cg, l.b * l.b, l.b * l.c * ca},
                   {l.a * l.c * cb, l.b * l.c * ca, l.c * l.c}}};
  const double c00 = g[1][1] * g[2][2] - g[1][2] * g[2][1];
  const double c01 = g[1][2] * g[2][0] - g[1][0] * g[2][2];
  const double c02 = g[1][0] * g[2][1] - g[1][1] * g[2][0];
  const double det = g[0][0] * c00 + g[0][1] * c01 + g[0][2] * c02;
  // det G = V²; angles that cannot close a cell (α + β < γ, ...) make it ≤ 0.
  if (!(det > 1e-12 * l.a * l.a * l.b * l.b * l.c * l.c)) {
    throw InvalidValue("lattice angles do not form a cell");
  }
  Matrix3 inv{};
  inv[0][0] = c00 / det;
  inv[0][1] = c01 / det;
  inv[0][2] = c02 / det;
  inv[1][0] = inv[0][1];
  inv[1][1] = (g[0][0] * g[2][2] - g[0][2] * g[2][0]) / det;
  inv[1][2] = (g[0][2] * g[1][0] - g[0][0] * g[1][2]) / det;
  inv[2][0] = inv[0][2];
  inv[2][1] = inv[1][2];
  inv[2][2] = (g[0][0] * g[1][1] - g[0][1] * g[1][0]) / det;
  return inv;
}

double d_from_metric(const Matrix3& gs, int h, int k, int l) {
  const double x[3] = {static_cast<double>(h), static_cast<double>(k), static_cast<double>(l)};
  double q = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) q += x[i] * gs[i][j] * x[j];
  }
  return 1.0 / std::sqrt(q);
}

// Searching more (h, k, l) than this means a d_min far below anything a
// detector records; refused rather than run for minutes.
constexpr double kMaxSearch = 5e7;

constexpr std::pair<ReflectionRule, const char*> kRuleNames[] = {
    {ReflectionRule::Primitive, "primitive"},         {ReflectionRule::FaceCentred, "face_centred"},
    {ReflectionRule::Diamond, "diamond"},             {ReflectionRule::CorundumR3c, "corundum_r3c"},
    {ReflectionRule::WurtziteP63mc, "wurtzite_p63mc"}, {ReflectionRule::Layers, "layers"},
};

}  // namespace

const char* reflection_rule_name(ReflectionRule rule) {
  for (const auto& [r, name] : kRuleNames) {
    if (r == rule) return name;
  }
  return "";
}

std::optional<ReflectionRule> reflection_rule_from_name(std::string_view name) {
  const std::string key = core::lower_case(core::trim_unicode(name));
  for (const auto& [r, n] : kRuleNames) {
    if (key == n) return r;
  }
  return std::nullopt;
}

bool reflection_allowed(ReflectionRule rule, int h, int k, int l) {
  if (h == 0 && k == 0 && l == 0) return false;
  switch (rule) {
    case ReflectionRule::Primitive:
      return true;
    case ReflectionRule::FaceCentred:
      return mod(h, 2) == mod(k, 2) && mod(k, 2) == mod(l, 2);
    case ReflectionRule::Diamond:
      // The face-centred condition, then the 8a sites' own: an all-even
      // reflection needs h + k + l = 4n (Si 200, 222 and 600 are absent).
      if (mod(h, 2) == 1 && mod(k, 2) == 1 && mod(l, 2) == 1) return true;
      return mod(h, 2) == 0 && mod(k, 2) == 0 && mod(l, 2) == 0 && mod(h + k + l, 4) == 0;
    case ReflectionRule::CorundumR3c:
      // Rhombohedral centring (obverse), then the c-glide: the zones
      // h -h 0 l, h 0 -h l and 0 h -h l (in hkil) need l even, which also
      // gives 000l: l = 6n (corundum 003 is absent, 006 present).
      if (mod(-h + k + l, 3) != 0) return false;
      if (h == 0 || k == 0 || h + k == 0) return mod(l, 2) == 0;
      return true;
    case ReflectionRule::WurtziteP63mc:
      // Atoms on 2b (1/3, 2/3, z) and (2/3, 1/3, z + 1/2): for h − k = 3n the
      // two contribute with phases 1 and (−1)^l, so l odd cancels. This
      // contains the space group's own conditions (hh-2hl and 000l: l even).
      return mod(l, 2) == 0 || mod(h - k, 3) != 0;
    case ReflectionRule::Layers:
      return h == 0 && k == 0;
  }
  return false;
}

double d_spacing(const Lattice& lattice, int h, int k, int l) {
  return d_from_metric(reciprocal_metric(lattice), h, k, l);
}

std::vector<Ring> lattice_rings(const Lattice& lattice, ReflectionRule rule, double d_min_angstrom) {
  const Matrix3 gs = reciprocal_metric(lattice);
  if (!(d_min_angstrom > 0.0 && std::isfinite(d_min_angstrom))) {
    throw InvalidValue("d_min must be positive and finite");
  }
  // A reflection of spacing d has |h| = |a·g| ≤ a/d for its reciprocal
  // vector g (|g| = 1/d): the box below holds every d ≥ d_min.
  auto bound = [&](double edge) { return std::floor(edge / d_min_angstrom * (1.0 + 1e-12)); };
  const bool layers = rule == ReflectionRule::Layers;
  const double hb = layers ? 0.0 : bound(lattice.a);
  const double kb = layers ? 0.0 : bound(lattice.b);
  const double lb = bound(lattice.c);
  if ((2 * hb + 1) * (2 * kb + 1) * (2 * lb + 1) > kMaxSearch) {
    throw InvalidValue("d_min " + std::to_string(d_min_angstrom) +
                       " Å is too small for this lattice: too many reflections");
  }
  const int h_max = static_cast<int>(hb), k_max = static_cast<int>(kb), l_max = static_cast<int>(lb);

  struct Reflection {
    double d;
    std::array<int, 3> hkl;
  };
  std::vector<Reflection> found;
  for (int h = -h_max; h <= h_max; ++h) {
    for (int k = -k_max; k <= k_max; ++k) {
      for (int l = -l_max; l <= l_max; ++l) {
        if (!reflection_allowed(rule, h, k, l)) continue;
        const double d = d_from_metric(gs, h, k, l);
        if (d >= d_min_angstrom) found.push_back({d, {h, k, l}});
      }
    }
  }
  // Largest d first, ties by index so that the order (and each ring's
  // summed d) does not depend on the loop above.
  std::sort(found.begin(), found.end(), [](const Reflection& x, const Reflection& y) {
    return std::tie(y.d, y.hkl) < std::tie(x.d, x.hkl);
  });

  std::vector<Ring> rings;
  std::size_t i = 0;
  while (i < found.size()) {
    const double d_first = found[i].d;
    double sum = 0.0;
    Ring ring;
    ring.hkl = found[i].hkl;
    std::size_t j = i;
    for (; j < found.size() && d_first - found[j].d <= kRingMergeRelative * d_first; ++j) {
      sum += found[j].d;
      ring.hkl = std::max(ring.hkl, found[j].hkl);
    }
    ring.multiplicity = static_cast<int>(j - i);
    ring.d_angstrom = sum / ring.multiplicity;
    rings.push_back(ring);
    i = j;
  }
  return rings;
}

double d_min_for_two_theta(double wavelength_m, double two_theta_max_rad, double margin_rad) {
  if (!(wavelength_m > 0.0 && std::isfinite(wavelength_m))) {
    throw InvalidValue("wavelength must be positive and finite");
  }
  if (!(two_theta_max_rad >= 0.0 && margin_rad >= 0.0 && std::isfinite(two_theta_max_rad) &&
        std::isfinite(margin_rad))) {
    throw InvalidValue("2θ and its margin must be finite and not negative");
  }
  const double tth = std::min(two_theta_max_rad + margin_rad, std::numbers::pi);
  if (tth <= 0.0) throw InvalidValue("2θ plus its margin must be positive");
  return wavelength_m * 1e10 / (2.0 * std::sin(tth / 2.0));
}

const std::vector<Standard>& standards() {
  // Lattice constants at room temperature, Å. Cubic and hexagonal values as
  // the NIST standard reference material certificates give them (recalled,
  // not copied from any calibration package); silver behenate from its
  // long-period reference value.
  static const std::vector<Standard> list{
      {"ceo2", "CeO2", {5.411651, 5.411651, 5.411651, 90, 90, 90}, ReflectionRule::FaceCentred,
       "Fm-3m, NIST SRM 674b"},
      {"lab6", "LaB6", {4.156826, 4.156826, 4.156826, 90, 90, 90}, ReflectionRule::Primitive,
       "Pm-3m, NIST SRM 660c"},
      {"si", "Si", {5.431179, 5.431179, 5.431179, 90, 90, 90}, ReflectionRule::Diamond, "Fd-3m, NIST SRM 640e"},
      {"al2o3", "Al2O3", {4.759137, 4.759137, 12.991831, 90, 90, 120}, ReflectionRule::CorundumR3c,
       "R-3c (corundum, hexagonal axes), NIST SRM 676a"},
      {"cr2o3", "Cr2O3", {4.958760, 4.958760, 13.594200, 90, 90, 120}, ReflectionRule::CorundumR3c,
       "R-3c (eskolaite, hexagonal axes), NIST SRM 674b"},
      {"zno", "ZnO", {3.249820, 3.249820, 5.206610, 90, 90, 120}, ReflectionRule::WurtziteP63mc,
       "P6_3mc (wurtzite), NIST SRM 674b"},
      // Only the 00l layer reflections are listed, so the in-plane axes
      // never enter a d-spacing; c is the layer period d001.
      {"agbh", "AgBh", {58.380, 58.380, 58.380, 90, 90, 90}, ReflectionRule::Layers,
       "silver behenate, layer period d001 = 58.380 Å"},
  };
  return list;
}

const Standard* find_standard(std::string_view name) {
  std::string key = core::lower_case(core::trim_unicode(name));
  std::replace(key.begin(), key.end(), ' ', '_');
  std::replace(key.begin(), key.end(), '-', '_');
  static const std::pair<const char*, const char*> aliases[] = {
      {"silver_behenate", "agbh"}, {"silverbehenate", "agbh"}, {"agbe", "agbh"}, {"behenate", "agbh"},
      {"corundum", "al2o3"},       {"alumina", "al2o3"},       {"eskolaite", "cr2o3"},
  };
  for (const auto& [alias, target] : aliases) {
    if (key == alias) key = target;
  }
  for (const Standard& s : standards()) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

Calibrant standard_calibrant(const Standard& standard, double d_min_angstrom) {
  std::vector<double> d;
  for (const Ring& r : lattice_rings(standard.lattice, standard.rule, d_min_angstrom)) d.push_back(r.d_angstrom);
  return Calibrant::from_d_spacings(standard.name, std::move(d));
}

}  // namespace velquist::calibration
