// Calibrant rings from crystal lattices: the built-in reference materials and
// any cell the caller describes, by the engine's one reflection generator.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/auto.hpp"
#include "calibration/consensus.hpp"
#include "calibration/lattice.hpp"
#include "calibration/massif.hpp"
#include "calibration/refinement.hpp"
#include "tools_core/calibration_convert.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

using calibration::Ring;

// {"d": float64 (n,), "multiplicity": int64 (n,), "hkl": int64 (n, 3)}.
py::dict rings_to_dict(const std::vector<Ring>& rings) {
  // The count is converted to py::ssize_t once for the NumPy shapes. `d` is gathered in a
  // std::vector and handed to to_array, which takes it over without a copy; `multiplicity` and
  // `hkl` are NumPy arrays written in place.
  const auto n = static_cast<py::ssize_t>(rings.size());
  std::vector<double> d(rings.size());
  py::array_t<std::int64_t> multiplicity(n);
  py::array_t<std::int64_t> hkl(std::vector<py::ssize_t>{n, 3});
  // The unchecked views skip bounds and dimension checks on each access. The loops below stay
  // within the n and (n, 3) shapes allocated just above.
  auto m = multiplicity.mutable_unchecked<1>();
  auto h = hkl.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    const Ring& r = rings[static_cast<std::size_t>(i)];
    d[static_cast<std::size_t>(i)] = r.d_angstrom;
    m(i) = r.multiplicity;
    // Each ring's three indices are copied into row i. For two rings the result holds d (2,),
    // multiplicity (2,) and hkl (2, 3).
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
  // The lock is released for the whole function body, and lattice_rings sees only C++ values. The
  // returned vector is built before `unlocked` is destroyed, so the caller converts it to Python
  // objects with the lock held again.
  py::gil_scoped_release unlocked;
  return calibration::lattice_rings(lattice, rule, d_min);
}

// The rule is passed back as its name string rather than the enum value. The lattice fields are
// written in the same order lattice_rings takes them as arguments.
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

// (n, 2) array of (d1, d2) positions.
std::vector<calibration::Point> points_of(const DoubleArray& pts) {
  // The shape is checked before unchecked<2>, which assumes two dimensions and reads columns 0 and
  // 1. A 1-D or (n, 3) array is refused, while an empty (0, 2) array passes and gives an empty
  // vector.
  if (pts.ndim() != 2 || pts.shape(1) != 2) throw py::value_error("points must be an (n, 2) array of (d1, d2)");
  const auto v = pts.unchecked<2>();
  std::vector<calibration::Point> out(static_cast<std::size_t>(pts.shape(0)));
  // Row i becomes the point {d1 = v(i, 0), d2 = v(i, 1)}.
  for (py::ssize_t i = 0; i < pts.shape(0); ++i) out[static_cast<std::size_t>(i)] = {v(i, 0), v(i, 1)};
  return out;
}

// Unknown names raise the engine's InvalidValue, a ValueError in Python.
calibration::FixFlags fixed_of(const std::vector<std::string>& names) {
  // All four converters share this one path from names to flags: fit_uncertainty, auto_calibrate,
  // grow_and_refine and refine_on_rings.
  return calibration::fix_flags_from_names(names);
}

py::dict uncertainty_to_dict(const calibration::Uncertainty& u, const poni::PoniParams& g,
                             const calibration::FixFlags& fixed) {
  py::dict sigma, corr;
  // Only parameters flagged present appear. Each pair a < b is entered once, keyed (name_a,
  // name_b), so neither the reverse order nor the diagonal is listed.
  for (std::size_t a = 0; a < calibration::kNumParams; ++a) {
    if (!u.present[a]) continue;
    sigma[calibration::param_name(a)] = u.sigma[a];
    for (std::size_t b = a + 1; b < calibration::kNumParams; ++b) {
      if (!u.present[b]) continue;
      // The correlation is cov_ab / sqrt(cov_aa · cov_bb). For example, variances 4 and 9 with
      // covariance 3 give den = 6 and a correlation of 0.5. A zero or NaN denominator fails `den >
      // 0.0`, and that pair is left out rather than divided by.
      const double den = std::sqrt(u.covariance[a][a] * u.covariance[b][b]);
      if (den > 0.0) {
        corr[py::make_tuple(calibration::param_name(a), calibration::param_name(b))] = u.covariance[a][b] / den;
      }
    }
  }
  py::dict out;
  out["sigma"] = sigma;
  out["correlations"] = corr;
  out["n_points"] = u.n_points;
  out["n_rings"] = u.n_rings;
  out["random_rad"] = u.random_rad;
  out["systematic_rad"] = u.systematic_rad;
  out["beam_centre"] = py::make_tuple(u.beam_centre[0], u.beam_centre[1]);
  out["beam_sigma"] = py::make_tuple(u.beam_sigma[0], u.beam_sigma[1]);
  // The reason is judged at geometry g with the caller's fixed flags. When the engine gives no
  // reason, the Python value is None.
  const auto why = calibration::beyond_tolerance(g, u, fixed);
  out["beyond_tolerance"] = why ? py::object(py::str(*why)) : py::object(py::none());
  return out;
}

void register_calibration(py::module_& m) {
  // These thresholds are published so Python code can apply the same limits.
  // MIN_SHARE_BEYOND_CHANCE holds kMinKappa, the quantity the results report as
  // share_beyond_chance.
  m.attr("PONI_TOLERANCE_PX") = calibration::kPoniTolerancePx;
  m.attr("DISTANCE_TOLERANCE_REL") = calibration::kDistanceToleranceRel;
  m.attr("TOLERANCE_SIGMAS") = calibration::kToleranceSigmas;
  m.attr("EXPLAIN_PX") = calibration::kExplainPx;
  m.attr("MIN_SHARE_EXPLAINED") = calibration::kMinShareExplained;
  m.attr("MIN_SHARE_BEYOND_CHANCE") = calibration::kMinKappa;
  m.def(
      "find_peaks_poisson",
      [](const DoubleArray& image, std::optional<double> valley_size, double n_sigma, std::size_t max_peaks) {
        // ImageView takes a raw pointer plus rows and cols. DoubleArray is C-ordered float64, so
        // data() is a row-major block of rows × cols values.
        if (image.ndim() != 2) throw py::value_error("image must be two-dimensional");
        const calibration::ImageView view{image.data(), static_cast<std::size_t>(image.shape(0)),
                                          static_cast<std::size_t>(image.shape(1))};
        std::vector<calibration::Point> peaks;
        {
          // The lock is released only around the engine call. `view` points into the buffer of
          // `image`, which the argument keeps alive for the whole call.
          py::gil_scoped_release unlocked;
          peaks = calibration::find_peaks_poisson(view, valley_size, n_sigma, max_peaks);
        }
        std::vector<double> flat;
        flat.reserve(2 * peaks.size());
        // The peaks are flattened row-major as d1, d2 pairs so the buffer reads as shape (n, 2).
        // No peaks gives a (0, 2) array.
        for (const auto& p : peaks) flat.push_back(p.d1), flat.push_back(p.d2);
        return to_array(std::move(flat), {static_cast<py::ssize_t>(peaks.size()), 2});
      },
      py::arg("image"), py::arg("valley_size") = py::none(), py::arg("n_sigma") = 5.0, py::arg("max_peaks") = 5000,
      "Peaks standing n_sigma above the Poisson noise of their local background, as an (n, 2) array of "
      "(d1, d2); NaN pixels are missing (never a peak nor a neighbour). The gain is fitted from the image, "
      "so scaled images work as counts do.");
  m.def(
      "explained",
      [](const py::dict& poni, const DoubleArray& peaks, const std::vector<double>& d_spacings, bool noise) {
        // Both conversions read Python objects, so they run before the lock is released.
        const poni::PoniParams g = poni_from_dict(poni);
        const std::vector<calibration::Point> pts = points_of(peaks);
        calibration::Explained e;
        {
          py::gil_scoped_release unlocked;
          const auto rings = calibration::ring_table(d_spacings, g.wavelength);
          // The ring table and the isolation flags are computed with the lock released because
          // they use only C++ values. With noise off, an empty flag vector is passed instead of
          // isolated_peaks' per-peak flags.
          e = calibration::explained_by(g, pts, rings, noise ? calibration::isolated_peaks(pts) : std::vector<bool>{});
        }
        py::dict out;
        out["n_explained"] = e.n_explained;
        out["n_total"] = e.n_total;
        out["share"] = e.share;
        out["chance"] = e.chance;
        out["noise_share"] = e.noise_share;
        out["kappa"] = e.kappa;
        out["rms_rad"] = e.rms_rad;
        return out;
      },
      py::arg("poni"), py::arg("peaks"), py::arg("d_spacings"), py::arg("noise") = true,
      "How well a geometry explains peaks ((n, 2) array): {'share', 'chance', 'noise_share', 'kappa', "
      "'n_explained', 'n_total', 'rms_rad'}, the rule auto_calibrate refuses by. With noise, isolated "
      "peaks off the rings count as noise (never give it a thinned list).");
  m.def(
      "fit_uncertainty",
      [](const py::dict& poni, const DoubleArray& points, const std::vector<std::size_t>& rings,
         const std::vector<double>& d_spacings, const std::vector<std::string>& fixed) {
        const poni::PoniParams g = poni_from_dict(poni);
        const std::vector<calibration::Point> pts = points_of(points);
        // This is checked while the lock is held, so a mismatch raises ValueError before any
        // engine work starts.
        if (rings.size() != pts.size()) throw py::value_error("one ring index per point");
        // An unknown parameter name raises here, also before the engine runs.
        const calibration::FixFlags f = fixed_of(fixed);
        calibration::Uncertainty u;
        {
          py::gil_scoped_release unlocked;
          u = calibration::fit_uncertainty(g, pts, rings, d_spacings, f);
        }
        // The same flags `f` go to the reporting step, so beyond_tolerance judges the fit with the
        // fixed set it was computed with.
        return uncertainty_to_dict(u, g, f);
      },
      py::arg("poni"), py::arg("points"), py::arg("rings"), py::arg("d_spacings"), py::arg("fixed"),
      "Standard deviations of the free parameters at a geometry from points on known rings, the rings' "
      "systematic offsets included: {'sigma', 'correlations', 'beam_centre', 'beam_sigma' (metres, as "
      "poni1 and poni2), 'random_rad', 'systematic_rad', 'n_points', 'n_rings', 'beyond_tolerance' "
      "(why the geometry is not pinned down to the tolerance auto_calibrate applies, or None)}.");
  m.def(
      "auto_calibrate",
      [](const DoubleArray& peaks, const std::vector<double>& d_spacings, double wavelength, double pixel1,
         double pixel2, const std::string& method, const std::vector<std::string>& fixed,
         bool refuse_beyond_tolerance) {
        const std::vector<calibration::Point> pts = points_of(peaks);
        calibration::AutoSettings s;
        // The method and fixed names are converted with the lock held, so their errors are raised
        // before the pipeline starts.
        s.method = calibration::auto_method_from_name(method);
        s.fixed = fixed_of(fixed);
        s.refuse_beyond_tolerance = refuse_beyond_tolerance;
        calibration::AutoResult r;
        {
          py::gil_scoped_release unlocked;
          r = calibration::auto_calibrate(pts, d_spacings, wavelength, pixel1, pixel2, s);
        }
        py::dict out;
        out["poni"] = poni_to_dict(r.refined.poni);
        out["route"] = r.route;
        out["share_explained"] = r.share_explained;
        // The engine's kappa is published under the name share_beyond_chance, matching the
        // MIN_SHARE_BEYOND_CHANCE constant.
        out["share_beyond_chance"] = r.kappa;
        out["n_peaks_explained"] = r.n_peaks_explained;
        out["rms_rad"] = r.refined.rms_rad;
        // The uncertainty is judged at the refined geometry with the caller's fixed flags.
        out["uncertainty"] = uncertainty_to_dict(r.uncertainty, r.refined.poni, s.fixed);
        return out;
      },
      py::arg("peaks"), py::arg("d_spacings"), py::arg("wavelength"), py::arg("pixel1"), py::arg("pixel2"),
      py::arg("method") = "auto", py::arg("fixed") = std::vector<std::string>{"wavelength"},
      py::arg("refuse_beyond_tolerance") = true,
      "velquist.auto_calibrate's pipeline (method: radial, ransac, grid or auto, lower case) on an (n, 2) "
      "peak array: {'poni', 'route', 'share_explained', 'share_beyond_chance', 'n_peaks_explained', "
      "'rms_rad', 'uncertainty' (as fit_uncertainty)}. With refuse_beyond_tolerance off, a geometry the "
      "peaks do not pin down is returned (uncertainty['beyond_tolerance'] says why) instead of refused.");
  m.def(
      "grow_and_refine",
      [](const py::dict& start, const DoubleArray& peaks, const std::vector<double>& d_spacings,
         const std::vector<std::string>& fixed, const std::vector<double>& stages_px, double huber_c,
         std::size_t max_iter) -> std::optional<py::dict> {
        const poni::PoniParams g = poni_from_dict(start);
        const std::vector<calibration::Point> pts = points_of(peaks);
        calibration::RefineSettings rs;
        // This uses a Huber loss with its threshold taken from huber_c; the docstring gives it in
        // radians.
        rs.loss = calibration::Loss::huber(huber_c);
        rs.max_iter = max_iter;
        rs.fixed = fixed_of(fixed);
        std::optional<calibration::CalibrationResult> r;
        {
          py::gil_scoped_release unlocked;
          r = calibration::grow_and_refine(g, pts, d_spacings, rs, stages_px);
        }
        // An empty optional becomes None in Python through pybind11's std::optional caster.
        if (!r) return std::nullopt;
        return poni_to_dict(r->poni);
      },
      py::arg("start"), py::arg("peaks"), py::arg("d_spacings"), py::arg("fixed"), py::arg("stages_px"),
      py::arg("huber_c"), py::arg("max_iter") = 100,
      "Assign the peaks to their nearest ring within each stage's tolerance (pixels, radially) and refine "
      "(Huber loss c in radians); the geometry, or None when a stage leaves too few peaks or the geometry "
      "leaves the physical range.");
  m.def(
      "calibrant_standards",
      [] {
        std::vector<py::dict> out;
        // Each built-in standard becomes one dict, and the vector converts to a Python list.
        for (const calibration::Standard& s : calibration::standards()) out.push_back(standard_to_dict(s));
        return out;
      },
      "The built-in reference materials: name, cell (a, b, c in Å; alpha_deg, beta_deg, gamma_deg), "
      "reflection rule and the source of the constants.");
  m.def(
      "find_standard",
      [](const std::string& name) -> std::optional<py::dict> {
        const calibration::Standard* s = calibration::find_standard(name);
        // An unknown name gives None here, whereas standard_rings raises ValueError for the same
        // input.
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
        // The rule name is resolved before the lock is released. An unknown rule raises ValueError
        // quoting the name as given.
        const std::optional<calibration::ReflectionRule> r = calibration::reflection_rule_from_name(rule);
        if (!r) throw py::value_error("unknown reflection rule '" + rule + "'");
        // The braces build the Lattice from the six values in the order a, b, c, alpha_deg,
        // beta_deg, gamma_deg.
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
        // Unlike find_standard, an unknown calibrant raises here, because there are no rings to
        // return for it.
        if (s == nullptr) throw py::value_error("unknown calibrant '" + name + "'");
        return rings_to_dict(rings_unlocked(s->lattice, s->rule, d_min));
      },
      py::arg("name"), py::arg("d_min"), "Rings of a built-in reference material down to d_min (Å), as lattice_rings.");
  // py::vectorize broadcasts the four arguments as NumPy arrays and calls radial_tolerance element
  // by element. Scalar inputs give a scalar result.
  m.def("radial_tolerance", py::vectorize(&calibration::radial_tolerance), py::arg("px"), py::arg("pixel_m"),
        py::arg("distance_m"), py::arg("two_theta_rad"),
        "`px` pixels of size pixel_m measured radially at 2θ, as an angle (radians): the slope of a "
        "detector facing the beam at that distance, the tolerance every calibration step uses.");
  m.def("d_min_for_two_theta", &calibration::d_min_for_two_theta, py::arg("wavelength_m"),
        py::arg("two_theta_max_rad"), py::arg("margin_rad") = 0.0,
        "The smallest d (Å) of a ring at or below 2θ_max + margin (radians) at this wavelength (metres); "
        "the angle is capped at π.");
}

}  // namespace velquist::tools_core
