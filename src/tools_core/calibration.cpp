// Calibrant rings from crystal lattices: the built-in reference materials and
// any cell the caller describes, by the engine's one reflection generator.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/lattice.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

using calibration::Ring;

// {"d": float64 (n,), "multiplicity": int64 (n,), "hkl": int64 (n, 3)}.
py::dict rings_to_dict(const std::vector<Ring>& rings) {
  const auto n = static_cast<py::ssize_t>(rings.size());
  std::vector<double> d(rings.size());
  py::array_t<std::int64_t> multiplicity(n);
  py::array_t<std::int64_t> hkl(std::vector<py::ssize_t>{n, 3});
  auto m = multiplicity.mutable_unchecked<1>();
  auto h = hkl.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    const Ring& r = rings[static_cast<std::size_t>(i)];
    d[static_cast<std::size_t>(i)] = r.d_angstrom;
    m(i) = r.multiplicity;
    for (py::ssize_t j = 0; j < 3; ++j) h(i, j) = r.hkl[static_cast<std::size_t>(j)];
  }
  py::dict out;
  out["d"] = to_array(std::move(d), {n});
  out["multiplicity"] = multiplicity;
  out["hkl"] = hkl;
  return out;
}

// The search can visit tens of millions of (h, k, l) for a small d_min.
std::vector<Ring> rings_unlocked(const calibration::Lattice& lattice, calibration::ReflectionRule rule,
                                 double d_min) {
  py::gil_scoped_release unlocked;
  return calibration::lattice_rings(lattice, rule, d_min);
}

py::dict standard_to_dict(const calibration::Standard& s) {
  py::dict out;
  out["name"] = s.name;
  out["a"] = s.lattice.a;
  out["b"] = s.lattice.b;
  out["c"] = s.lattice.c;
  out["alpha_deg"] = s.lattice.alpha_deg;
  out["beta_deg"] = s.lattice.beta_deg;
  out["gamma_deg"] = s.lattice.gamma_deg;
  out["rule"] = calibration::reflection_rule_name(s.rule);
  out["source"] = s.source;
  return out;
}

}  // namespace

void register_calibration(py::module_& m) {
  m.def(
      "calibrant_standards",
      [] {
        std::vector<py::dict> out;
        for (const calibration::Standard& s : calibration::standards()) out.push_back(standard_to_dict(s));
        return out;
      },
      "The built-in reference materials: name, cell (a, b, c in Å; alpha_deg, beta_deg, gamma_deg), "
      "reflection rule and the source of the constants.");
  m.def(
      "find_standard",
      [](const std::string& name) -> std::optional<py::dict> {
        const calibration::Standard* s = calibration::find_standard(name);
        if (s == nullptr) return std::nullopt;
        return standard_to_dict(*s);
      },
      py::arg("name"),
      "The built-in reference material of that name (any letter case; spaces and hyphens as "
      "underscores; aliases such as 'silver_behenate'), or None.");
  m.def(
      "lattice_rings",
      [](double a, double b, double c, double alpha_deg, double beta_deg, double gamma_deg, const std::string& rule,
         double d_min) {
        const std::optional<calibration::ReflectionRule> r = calibration::reflection_rule_from_name(rule);
        if (!r) throw py::value_error("unknown reflection rule '" + rule + "'");
        return rings_to_dict(rings_unlocked({a, b, c, alpha_deg, beta_deg, gamma_deg}, *r, d_min));
      },
      py::arg("a"), py::arg("b"), py::arg("c"), py::arg("alpha_deg") = 90.0, py::arg("beta_deg") = 90.0,
      py::arg("gamma_deg") = 90.0, py::arg("rule") = "primitive", py::kw_only(), py::arg("d_min"),
      "Rings of a cell down to d_min (Å), largest d first: {'d', 'multiplicity', 'hkl'}. Reflections "
      "within a relative 1e-5 in d form one ring. rule: primitive, face_centred, diamond, corundum_r3c, "
      "wurtzite_p63mc or layers.");
  m.def(
      "standard_rings",
      [](const std::string& name, double d_min) {
        const calibration::Standard* s = calibration::find_standard(name);
        if (s == nullptr) throw py::value_error("unknown calibrant '" + name + "'");
        return rings_to_dict(rings_unlocked(s->lattice, s->rule, d_min));
      },
      py::arg("name"), py::arg("d_min"), "Rings of a built-in reference material down to d_min (Å), as lattice_rings.");
  m.def("d_min_for_two_theta", &calibration::d_min_for_two_theta, py::arg("wavelength_m"),
        py::arg("two_theta_max_rad"), py::arg("margin_rad") = 0.0,
        "The smallest d (Å) of a ring at or below 2θ_max + margin (radians) at this wavelength (metres); "
        "the angle is capped at π.");
}

}  // namespace velquist::tools_core
