// Python face of geometry refinement and auto-calibration: refine,
// auto_calibrate, CalibrationPoints, CalibrationResult, AutoCalibrateResult.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "calibration/auto.hpp"
#include "calibration/refinement.hpp"
#include "core/error.hpp"
#include "python/calibration_types.hpp"
#include "python/convert.hpp"
#include "python/integrator.hpp"
#include "python/poni_dict.hpp"
#include "python/registration.hpp"

namespace velquist::python {

namespace {

namespace cal = velquist::calibration;

// Mutable list of control points. Mutators convert every argument before
// touching the lists, so a failed call leaves the points as they were.
struct PyCalibrationPoints {
  // The control points that add, extend and clear change in place; refine reads a copy taken at
  // call time.
  cal::ControlPoints value;
};

// Holds the core refinement result; the bound class reads it only through its properties and
// __repr__.
struct PyCalibrationResult {
  cal::CalibrationResult value;
};

// Holds the automatic calibration result; the Python properties take the fit figures from its
// refined member and the bootstrap figures from the other members.
struct PyAutoCalibrateResult {
  cal::AutoResult value;
};

// Exponential notation with the exponent written without a plus sign or
// leading zeros: "3.2e-8", "0e0", "1.234e-5". Without `digits` the mantissa
// is the shortest that reads back exactly.
std::string exp_text(double x, std::optional<int> digits = std::nullopt) {
  // NaN and infinities are handled first because their to_chars text has no exponent, which the
  // split on 'e' below needs.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // 64 characters hold the scientific form of a double at the shortest precision and at the 3
  // digits used by __repr__.
  char buf[64];
  // With digits, std::to_chars writes that many digits after the decimal point, so 0.0042 with 3
  // gives "4.200e-03"; without it, the shortest text that reads back to the same double, such as
  // "3.2e-08".
  const auto res = digits ? std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, *digits)
                          : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // Scientific output of a finite value has exactly one 'e', so "3.2e-08" splits into mantissa
  // "3.2" and exponent "-08".
  const std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  // Only a minus sign is kept; a leading '+' is skipped by first and never written back, so "+05"
  // gives "5".
  const bool negative = exponent[0] == '-';
  std::size_t first = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
  while (first + 1 < exponent.size() && exponent[first] == '0') ++first;
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(first);
}

// An empty optional becomes None, otherwise the contained value is cast to its Python counterpart.
template <class T>
py::object optional_or_none(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::none();
}

// One entry per point, in the same order: a ring index as int, or None where the point has no
// ring.
py::list assignments_list(const std::vector<std::optional<std::size_t>>& a) {
  py::list out;
  for (const auto& k : a) out.append(optional_or_none(k));
  return out;
}

// None, or a list of parameter names (any other type: TypeError).
std::optional<std::vector<std::string>> to_fix_names(py::handle fix) {
  if (fix.is_none()) return std::nullopt;
  if (!PyList_Check(fix.ptr())) convert::raise_cannot_convert(fix, "fix", "PyList");
  std::vector<std::string> names;
  for (py::handle item : py::reinterpret_borrow<py::list>(fix)) names.push_back(convert::to_string(item, "fix"));
  return names;
}

// None selects cal::default_fix_flags, which the docstrings describe as fixing only wavelength;
// any list, even an empty one, goes to cal::fix_flags_from_names, and per the docstrings an
// unknown name there raises ValueError.
cal::FixFlags fix_flags(const std::optional<std::vector<std::string>>& names) {
  return names ? cal::fix_flags_from_names(*names) : cal::default_fix_flags();
}

// Maps None, a string or a dict to a cal::Loss; names are lower-cased first, so "Huber" and
// "huber" mean the same.
cal::Loss to_loss(py::handle loss) {
  if (loss.is_none()) return cal::Loss::l2();
  // A str is taken whole as a loss name, e.g. "L2" becomes "l2"; whether the name is known is left
  // to cal::loss_from_name.
  if (PyUnicode_Check(loss.ptr())) return cal::loss_from_name(convert::lower(convert::to_string(loss, "loss")));
  if (PyDict_Check(loss.ptr())) {
    const py::dict d = py::reinterpret_borrow<py::dict>(loss);
    // The 'type' key is required, and its value is lower-cased like a plain name.
    if (!d.contains("type")) throw InvalidValue("loss dict needs a 'type' key");
    const std::string type = convert::lower(convert::to_string(d["type"], "loss"));
    std::optional<double> c;
    // 'c' is read only for the Huber type: {'type': 'huber', 'c': 1e-3} passes 1e-3, {'type':
    // 'huber'} leaves c empty for the core, and a 'c' given with any other type is never
    // converted.
    if (type == "huber" && d.contains("c")) c = convert::to_f64(d["c"], "loss");
    return cal::loss_from_dict_type(type, c);
  }
  // Any other Python type, such as a list or a number, is refused with InvalidValue rather than a
  // type error.
  throw InvalidValue("loss must be a string or a dict like {type:'huber', c:1e-3}");
}

// Returns the starting geometry by value, taken from an Integrator if one is given and otherwise
// from a PONI dict.
poni::PoniParams to_start(py::handle start) {
  if (py::isinstance<PyIntegrator>(start)) {
    PyIntegrator& integrator = start.cast<PyIntegrator&>();
    // The shared access is held while the PONI is copied into the return value; the copy is made
    // before borrow is destroyed at function exit, so the caller holds no reference into the
    // integrator.
    auto borrow = integrator.access.shared();
    return integrator.core()->poni;
  }
  // Any dict is handed to poni_from_dict, which decides what its keys and values must be.
  if (PyDict_Check(start.ptr())) return poni_from_dict(py::reinterpret_borrow<py::dict>(start));
  // Any other type, such as a list, is refused with InvalidValue rather than a type error.
  throw InvalidValue("start must be a velquist.Integrator or a PONI dict");
}

// The defaults in the header line repeat the py::arg defaults of register_refine (assign_tol 0.05,
// max_iter 100, tol 1e-9, auto_assign False) and must change together with them.
const char* const refine_doc =
    R"(refine(start, points, calibrant, fix=None, loss=None, auto_assign=False, assign_tol=0.05, max_iter=100, tol=1e-9)
--

Refine a detector geometry against control points on calibrant rings.

Minimises the squared difference between each point's 2θ under the
geometry and the 2θ of its calibrant ring by Levenberg-Marquardt with a
numerical Jacobian. Parameters that the points cannot determine (rot3,
which 2θ does not depend on) are left at their start values.

Parameters
----------
start : Integrator or dict
    Either an Integrator (its PONI is used) or a PONI dict.
points : CalibrationPoints
    Control points (pixel coordinates and ring indices).
calibrant : Calibrant
    Reference powder.
fix : list of str, optional
    Parameters held fixed; defaults to ['wavelength']. Valid names:
    distance, poni1, poni2, rot1, rot2, rot3, wavelength.
loss : str or dict, optional
    'l2' (default), 'huber', or {type:'huber', c:<rad>}.
auto_assign : bool, optional
    Assign unassigned points to the nearest predicted ring each iteration
    (default False).
assign_tol : float, optional
    Auto-assignment tolerance in rad of 2θ (default 0.05).
max_iter : int, optional
    L-M iterations (default 100).
tol : float, optional
    Relative cost tolerance for convergence (default 1e-9).

Returns
-------
CalibrationResult
    The refined geometry (`poni`), the ring of every point, the inliers
    and the fit statistics.

Raises
------
ValueError
    For an unknown loss or fix name, or when the refinement fails (for
    example too few points for the free parameters).
)";

// The header defaults repeat those of register_auto_calibrate, including rng_seed, which the
// binding builds from cal::kRansacDefaultSeed; each pair must stay equal.
const char* const auto_calibrate_doc =
    R"(auto_calibrate(peaks, calibrant, wavelength, pixel1, pixel2, method="radial", ransac_inlier_threshold=1.5, ransac_min_inliers=10, ransac_max_iterations=2000, ransac_max_ellipses=12, ransac_max_axis_ratio=1.2, ransac_dedupe_center_dist=5.0, ransac_dedupe_size_rel=0.02, ratio_tolerance=0.03, min_matches=3, center_consistency_px=30.0, grid_distance_min=0.05, grid_distance_max=0.6, grid_distance_steps=14, grid_rot_max_deg=60.0, grid_rot_steps=13, grid_poni_search_radius_px=200.0, grid_poni_steps=5, grid_tolerance_rad=8.0e-3, grid_max_peaks=400, grid_max_ring_index=12, grid_top_k=8, fix=None, huber_c=2.0e-3, max_iter=200, tol=1e-9, rng_seed=13907096686470247510)
--

End-to-end automatic calibration: peaks → ellipses → ring identity →
bootstrap PONI → L-M refine. No manual seeds, no geometry hint.

The defaults suit typical lab or synchrotron data: a near-perpendicular
detector, with a Huber loss for the bootstrap.

Parameters
----------
peaks : list of (d1, d2) tuples
    Peak positions in pixels (row, column), typically from
    `find_peaks_image`.
calibrant : Calibrant
    Reference powder.
wavelength : float
    Wavelength in metres.
pixel1, pixel2 : float
    Pixel sizes in metres along rows (d1) and columns (d2).
method : str, optional
    `radial` (default), `ransac`, `grid`, or experimental `auto`, in any
    letter case. `radial` finds rings as bands of the peaks' distances from
    their estimated ring centre; `ransac` detects ellipses by RANSAC;
    `grid` scores a grid of geometries and refines the best; `auto` runs the
    three and keeps the result with the smallest rms_rad.
ransac_inlier_threshold : float, optional
    `ransac`: distance in pixels within which a peak is an inlier of an
    ellipse (default 1.5).
ransac_min_inliers : int, optional
    `ransac`: inliers an ellipse needs to be accepted (default 10).
ransac_max_iterations : int, optional
    `ransac`: random samples per ellipse search (default 2000).
ransac_max_ellipses : int, optional
    `ransac`: most ellipses to detect (default 12).
ransac_max_axis_ratio : float, optional
    `ransac`: largest semi-major / semi-minor ratio accepted (default 1.2).
ransac_dedupe_center_dist : float, optional
    `ransac`: ellipses whose centres lie within this many pixels of each
    other, and whose semi-major axes differ by at most
    `ransac_dedupe_size_rel`, are merged into one (default 5.0).
ransac_dedupe_size_rel : float, optional
    `ransac`: relative semi-major difference of that merge (default 0.02).
ratio_tolerance : float, optional
    `radial`, `ransac`: relative tolerance when matching ellipse size ratios
    to calibrant ring ratios (default 0.03).
min_matches : int, optional
    `radial`, `ransac`: ellipses that must match calibrant rings for the
    identification to be confident (default 3).
center_consistency_px : float, optional
    `ransac`: with three or more ellipses, drop those whose centre lies
    farther than this many pixels from the median centre; 0 disables the
    test (default 30.0).
grid_distance_min, grid_distance_max : float, optional
    `grid`: range of sample-detector distances in metres (defaults 0.05
    and 0.6).
grid_distance_steps : int, optional
    `grid`: number of distances, geometrically spaced (default 14).
grid_rot_max_deg : float, optional
    `grid`: rot1 and rot2 range over ± this many degrees (default 60.0).
grid_rot_steps : int, optional
    `grid`: values per tilt (default 13).
grid_poni_search_radius_px : float, optional
    `grid`: half-width in pixels of the PONI search square around the
    centroid of the peaks (default 200.0).
grid_poni_steps : int, optional
    `grid`: PONI offsets per axis (default 5).
grid_tolerance_rad : float, optional
    `grid`: a peak matches a ring when its 2θ is closer than this many
    radians (default 8.0e-3).
grid_max_peaks : int, optional
    `grid`: peaks used for scoring; longer lists are thinned (default 400).
grid_max_ring_index : int, optional
    `grid`: only the first this-many calibrant rings score (default 12).
grid_top_k : int, optional
    `grid`: best candidates refined, at least one (default 8).
fix : list of str, optional
    Parameters held fixed in the final refinement, as in `refine`;
    defaults to ['wavelength'].
huber_c : float, optional
    Huber threshold of the final refinement, in radians of 2θ
    (default 2.0e-3).
max_iter : int, optional
    Iteration cap of the final refinement (default 200).
tol : float, optional
    Relative cost tolerance of the final refinement (default 1e-9).
rng_seed : int, optional
    Seed of the RANSAC sampling, for reproducible results.

Returns
-------
AutoCalibrateResult
    The refined geometry, its fit statistics and the bootstrap geometry
    the refinement started from.

Raises
------
ValueError
    For an unknown method or fix name, when no ellipses are found, when
    the rings cannot be identified confidently, or when the refinement
    fails.
)";

// A ring of None marks a point for automatic assignment, which refine performs only when
// auto_assign is true.
const char* const points_doc = R"(CalibrationPoints()
--

Control points for `refine`: pixel coordinates (d1 = row, d2 = column)
and the calibrant ring of each point (`None` for automatic assignment).
)";

const char* const points_init_doc = R"(__init__($self)
--

Create an empty list of control points.
)";

const char* const add_doc = R"(add($self, d1, d2, ring=None)
--

Append one control point.

`d1`, `d2` are pixel coordinates (row, column); sub-pixel allowed.
`ring` is the calibrant ring index (`None` for auto-assignment).
)";

// d1, d2 and ring must all be sequences of the same length; ring entries may be None.
const char* const extend_doc = R"(extend($self, d1, d2, ring)
--

Append from parallel arrays.
)";

const char* const clear_doc = R"(clear($self)
--

Remove all points.
)";

// Used for bootstrap_ring_center_d1; the d2 property carries its own shorter text.
const char* const center_d1_doc =
    "Mean ring-centre (d1, metres) used to initialise the bootstrap PONI.\n"
    "Equals the PONI only for near-perpendicular detectors; for tilted\n"
    "detectors PONI and ring centre are distinct (see the\n"
    "`estimate_ring_center` docstring).";

}  // namespace

// Converts points, calibrant and the scalar settings first, then the start geometry, the fix flags
// and the loss, and only then runs the refinement, so any conversion error stops the call before
// refinement starts.
void register_refine(py::module_& m) {
  m.def(
      "refine",
      [](py::handle start, py::handle points, py::handle calibrant, py::handle fix, py::handle loss,
         py::handle auto_assign, py::handle assign_tol, py::handle max_iter, py::handle tol) {
        // The type test precedes the cast so a wrong object is reported through
        // raise_cannot_convert under the argument name "points".
        if (!py::isinstance<PyCalibrationPoints>(points)) {
          convert::raise_cannot_convert(points, "points", "CalibrationPoints");
        }
        // A copy of the control points, so the refinement works on the list as it was at the call
        // and never modifies the Python object.
        const cal::ControlPoints pts = points.cast<const PyCalibrationPoints&>().value;
        const cal::Calibrant& cal_ref = to_calibrant(calibrant, "calibrant");
        // Only the names are read here; they become flags further down, after the start geometry
        // has been converted.
        const auto fix_names = to_fix_names(fix);
        cal::RefineSettings s;
        s.auto_assign = convert::to_bool(auto_assign, "auto_assign");
        s.assign_tol = convert::to_f64(assign_tol, "assign_tol");
        s.max_iter = convert::to_usize(max_iter, "max_iter");
        s.tol = convert::to_f64(tol, "tol");
        // Reading an Integrator takes its shared access only for the length of the copy made in
        // to_start.
        const poni::PoniParams start_poni = to_start(start);
        // Per the docstring, an unknown name in fix raises ValueError at this step.
        s.fixed = fix_flags(fix_names);
        // The loss is converted last, so an unknown loss name surfaces only after every other
        // argument has been accepted.
        s.loss = to_loss(loss);
        // The refinement runs with the GIL held and receives only the calibrant's d-spacings; the
        // result is wrapped for read-only access.
        return PyCalibrationResult{cal::refine(start_poni, pts, cal_ref.d_spacings(), s)};
      },
      py::arg("start"), py::arg("points"), py::arg("calibrant"), py::arg("fix") = py::none(),
      py::arg("loss") = py::none(), py::arg("auto_assign") = false, py::arg("assign_tol") = 0.05,
      py::arg("max_iter") = 100, py::arg("tol") = 1e-9, refine_doc);
}

// Takes raw peaks and pixel sizes rather than control points and a start geometry; every argument
// is converted before the pipeline runs, which happens with the GIL held.
void register_auto_calibrate(py::module_& m) {
  m.def(
      "auto_calibrate",
      [](py::handle peaks, py::handle calibrant, py::handle wavelength, py::handle pixel1, py::handle pixel2,
         py::handle method, py::handle ransac_inlier_threshold, py::handle ransac_min_inliers,
         py::handle ransac_max_iterations, py::handle ransac_max_ellipses, py::handle ransac_max_axis_ratio,
         py::handle ransac_dedupe_center_dist, py::handle ransac_dedupe_size_rel, py::handle ratio_tolerance,
         py::handle min_matches, py::handle center_consistency_px, py::handle grid_distance_min,
         py::handle grid_distance_max, py::handle grid_distance_steps, py::handle grid_rot_max_deg,
         py::handle grid_rot_steps, py::handle grid_poni_search_radius_px, py::handle grid_poni_steps,
         py::handle grid_tolerance_rad, py::handle grid_max_peaks, py::handle grid_max_ring_index,
         py::handle grid_top_k, py::handle fix, py::handle huber_c, py::handle max_iter, py::handle tol,
         py::handle rng_seed) {
        using convert::to_f64;
        using convert::to_usize;
        // Peaks are (d1, d2) pairs in pixels, the form find_peaks_image returns.
        const std::vector<cal::Point> pk = to_points(peaks, "peaks");
        const cal::Calibrant& cal_ref = to_calibrant(calibrant, "calibrant");
        const double lambda = to_f64(wavelength, "wavelength");
        const double p1 = to_f64(pixel1, "pixel1");
        // pixel1 is the pixel size along d1 (rows) and pixel2 along d2 (columns), both in metres;
        // for non-square pixels swapping them changes the result.
        const double p2 = to_f64(pixel2, "pixel2");
        // The method is read as a string now but parsed only near the end, so a type error in any
        // later argument is reported before an unknown method name.
        const std::string method_name = convert::to_string(method, "method");
        cal::AutoSettings s;
        s.ransac.inlier_threshold = to_f64(ransac_inlier_threshold, "ransac_inlier_threshold");
        s.ransac.min_inliers = to_usize(ransac_min_inliers, "ransac_min_inliers");
        s.ransac.max_iterations = to_usize(ransac_max_iterations, "ransac_max_iterations");
        s.ransac.max_ellipses = to_usize(ransac_max_ellipses, "ransac_max_ellipses");
        // Converted with to_f64, not to_optional_f64 as in ransac_ellipses, so here the axis-ratio
        // limit takes a number; its default 1.2 differs from the None default of ransac_ellipses.
        s.ransac.max_axis_ratio = to_f64(ransac_max_axis_ratio, "ransac_max_axis_ratio");
        s.ransac.dedupe_center_dist = to_f64(ransac_dedupe_center_dist, "ransac_dedupe_center_dist");
        s.ransac.dedupe_size_rel = to_f64(ransac_dedupe_size_rel, "ransac_dedupe_size_rel");
        // ratio_tolerance and min_matches sit outside the ransac group because, per the docstring,
        // both the radial and the ransac methods use them.
        s.ratio_tolerance = to_f64(ratio_tolerance, "ratio_tolerance");
        s.min_matches = to_usize(min_matches, "min_matches");
        s.center_consistency_px = to_f64(center_consistency_px, "center_consistency_px");
        s.grid.distance_min = to_f64(grid_distance_min, "grid_distance_min");
        s.grid.distance_max = to_f64(grid_distance_max, "grid_distance_max");
        s.grid.distance_steps = to_usize(grid_distance_steps, "grid_distance_steps");
        s.grid.rot_max_deg = to_f64(grid_rot_max_deg, "grid_rot_max_deg");
        s.grid.rot_steps = to_usize(grid_rot_steps, "grid_rot_steps");
        s.grid.poni_search_radius_px = to_f64(grid_poni_search_radius_px, "grid_poni_search_radius_px");
        s.grid.poni_steps = to_usize(grid_poni_steps, "grid_poni_steps");
        s.grid.tolerance_rad = to_f64(grid_tolerance_rad, "grid_tolerance_rad");
        s.grid.max_peaks = to_usize(grid_max_peaks, "grid_max_peaks");
        s.grid.max_ring_index = to_usize(grid_max_ring_index, "grid_max_ring_index");
        // Per the docstring at least one candidate is refined, so grid_top_k 0 still refines the
        // best one.
        s.grid.top_k = to_usize(grid_top_k, "grid_top_k");
        const auto fix_names = to_fix_names(fix);
        s.huber_c = to_f64(huber_c, "huber_c");
        s.max_iter = to_usize(max_iter, "max_iter");
        s.tol = to_f64(tol, "tol");
        // The seed feeds only the RANSAC settings, matching the docstring's statement that it
        // seeds the RANSAC sampling.
        s.ransac.rng_seed = to_usize(rng_seed, "rng_seed");
        // Lower-cased before parsing, so "Radial" and "RANSAC" are accepted; rejecting an unknown
        // name is left to cal::auto_method_from_name.
        s.method = cal::auto_method_from_name(convert::lower(method_name));
        // Fix flags are built after the method, so an unknown method name is reported before an
        // unknown fix name.
        s.fixed = fix_flags(fix_names);
        // p1 and p2 are passed in d1, d2 order, after the wavelength.
        return PyAutoCalibrateResult{cal::auto_calibrate(pk, cal_ref.d_spacings(), lambda, p1, p2, s)};
      },
      py::arg("peaks"), py::arg("calibrant"), py::arg("wavelength"), py::arg("pixel1"), py::arg("pixel2"),
      py::arg("method") = "radial", py::arg("ransac_inlier_threshold") = 1.5, py::arg("ransac_min_inliers") = 10,
      py::arg("ransac_max_iterations") = 2000, py::arg("ransac_max_ellipses") = 12,
      py::arg("ransac_max_axis_ratio") = 1.2, py::arg("ransac_dedupe_center_dist") = 5.0,
      py::arg("ransac_dedupe_size_rel") = 0.02, py::arg("ratio_tolerance") = 0.03, py::arg("min_matches") = 3,
      py::arg("center_consistency_px") = 30.0, py::arg("grid_distance_min") = 0.05,
      py::arg("grid_distance_max") = 0.6, py::arg("grid_distance_steps") = 14, py::arg("grid_rot_max_deg") = 60.0,
      py::arg("grid_rot_steps") = 13, py::arg("grid_poni_search_radius_px") = 200.0,
      py::arg("grid_poni_steps") = 5, py::arg("grid_tolerance_rad") = 8.0e-3, py::arg("grid_max_peaks") = 400,
      py::arg("grid_max_ring_index") = 12, py::arg("grid_top_k") = 8, py::arg("fix") = py::none(),
      py::arg("huber_c") = 2.0e-3, py::arg("max_iter") = 200, py::arg("tol") = 1e-9,
      py::arg("rng_seed") = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(cal::kRansacDefaultSeed)),
      auto_calibrate_doc);
}

// add and extend append points in order after the existing ones, and clear replaces the list with
// an empty one.
void register_calibration_points_class(py::module_& m) {
  py::class_<PyCalibrationPoints>(m, "CalibrationPoints", points_doc)
      .def(py::init([]() { return PyCalibrationPoints{}; }), points_init_doc)
      .def(
          "add",
          [](PyCalibrationPoints& self, py::handle d1, py::handle d2, py::handle ring) {
            // All three values are converted before self.value.add, so a bad ring leaves the
            // existing points unchanged.
            const double a = convert::to_f64(d1, "d1");
            const double b = convert::to_f64(d2, "d2");
            // None becomes an empty index, marking the point for automatic ring assignment.
            const std::optional<std::size_t> k = convert::to_optional_usize(ring, "ring");
            self.value.add(a, b, k);
          },
          py::arg("d1"), py::arg("d2"), py::arg("ring") = py::none(), add_doc)
      .def(
          "extend",
          [](PyCalibrationPoints& self, py::handle d1, py::handle d2, py::handle ring) {
            // d1 and d2 are converted as whole lists before any point is added.
            const std::vector<double> a = convert::to_f64_list(d1, "d1");
            const std::vector<double> b = convert::to_f64_list(d2, "d2");
            std::vector<std::optional<std::size_t>> k;
            // ring must be a sequence that convert::sequence_items accepts; each entry may be None
            // or an index.
            for (const py::object& item : convert::sequence_items(ring, "ring")) {
              k.push_back(convert::to_optional_usize(item, "ring"));
            }
            // Lengths are compared before the first append: with three d1 values, three d2 values
            // and two rings, InvalidValue is raised and the points stay as they were.
            if (a.size() != b.size() || a.size() != k.size()) {
              throw InvalidValue("d1, d2, and ring lists must have the same length");
            }
            // Appended one by one in list order, after the points already present.
            for (std::size_t i = 0; i < a.size(); ++i) self.value.add(a[i], b[i], k[i]);
          },
          py::arg("d1"), py::arg("d2"), py::arg("ring"), extend_doc)
      .def(
          "clear", [](PyCalibrationPoints& self) { self.value = {}; }, clear_doc);
}

// Read-only: each property converts the stored result on access, the PONI through poni_to_dict.
void register_calibration_result_class(py::module_& m) {
  py::class_<PyCalibrationResult>(m, "CalibrationResult",
                                  "Outcome of `refine`: the refined geometry and fit statistics.\n\nRead-only.")
      .def_property_readonly(
          "n_iter", [](const PyCalibrationResult& r) { return r.value.n_iter; },
          "Number of Levenberg-Marquardt iteration attempts made.")
      .def_property_readonly(
          "chi2", [](const PyCalibrationResult& r) { return r.value.chi2; },
          "Sum of squared 2θ residuals (rad²) over the points with a valid ring.")
      .def_property_readonly(
          "rms_rad", [](const PyCalibrationResult& r) { return r.value.rms_rad; },
          "Root-mean-square 2θ residual in radians.")
      .def_property_readonly(
          "assignments", [](const PyCalibrationResult& r) { return assignments_list(r.value.assignments); },
          "Calibrant ring used for each point at the end (`None` when unassigned).")
      .def_property_readonly(
          "inliers",
          [](const PyCalibrationResult& r) {
            // A new list on each access, one bool per point in point order.
            py::list out;
            for (bool b : r.value.inliers) out.append(py::bool_(b));
            return out;
          },
          "`True` for the points that contributed to the fit at the end.")
      .def_property_readonly(
          "poni", [](const PyCalibrationResult& r) { return poni_to_dict(r.value.poni); },
          "Refined geometry as a PONI dict.")
      .def("__repr__", [](const PyCalibrationResult& r) {
        // n_iter is written as an integer and chi2 and rms_rad through exp_text at shortest
        // precision, e.g. CalibrationResult(n_iter=12, chi2=3.2e-8, rms_rad=1.5e-5).
        return "CalibrationResult(n_iter=" + std::to_string(r.value.n_iter) + ", chi2=" + exp_text(r.value.chi2) +
               ", rms_rad=" + exp_text(r.value.rms_rad) + ")";
      });
}

// The fit figures come from the refined member of the result, while the ellipse counts and
// bootstrap values come from the auto-calibration itself.
void register_auto_calibrate_result_class(py::module_& m) {
  py::class_<PyAutoCalibrateResult>(m, "AutoCalibrateResult",
                                    "Outcome of `auto_calibrate`: the refined geometry, fit statistics\n"
                                    "and the bootstrap that started the refinement.\n\nRead-only.")
      .def_property_readonly(
          "n_iter", [](const PyAutoCalibrateResult& r) { return r.value.refined.n_iter; },
          "Number of iteration attempts of the final refinement.")
      .def_property_readonly(
          "chi2", [](const PyAutoCalibrateResult& r) { return r.value.refined.chi2; },
          "Sum of squared 2θ residuals (rad²) of the final refinement.")
      .def_property_readonly(
          "rms_rad", [](const PyAutoCalibrateResult& r) { return r.value.refined.rms_rad; },
          "Root-mean-square 2θ residual in radians.")
      .def_property_readonly(
          "poni", [](const PyAutoCalibrateResult& r) { return poni_to_dict(r.value.refined.poni); },
          "Refined geometry as a PONI dict.")
      .def_property_readonly(
          "n_detected_ellipses", [](const PyAutoCalibrateResult& r) { return r.value.n_detected_ellipses; },
          "Ellipses used for ring identification ('grid': grid starts refined).")
      .def_property_readonly(
          "n_identified_ellipses", [](const PyAutoCalibrateResult& r) { return r.value.n_identified_ellipses; },
          "Ellipses matched to calibrant rings ('grid': peaks matched by the\nwinning grid candidate).")
      .def_property_readonly(
          "bootstrap_distance", [](const PyAutoCalibrateResult& r) { return r.value.bootstrap_distance; },
          "Distance (metres) of the starting geometry of the final refinement.")
      .def_property_readonly(
          "bootstrap_ring_center_d1", [](const PyAutoCalibrateResult& r) { return r.value.bootstrap_center1_m; },
          center_d1_doc)
      .def_property_readonly(
          "bootstrap_ring_center_d2", [](const PyAutoCalibrateResult& r) { return r.value.bootstrap_center2_m; },
          "Mean ring-centre (d2, metres) used to initialise the bootstrap PONI.")
      .def("__repr__", [](const PyAutoCalibrateResult& r) {
        // rms_rad is printed with 3 digits after the point, so 1.23456e-5 shows as 1.235e-5,
        // followed by the counts of detected and identified ellipses.
        return "AutoCalibrateResult(n_iter=" + std::to_string(r.value.refined.n_iter) +
               ", rms_rad=" + exp_text(r.value.refined.rms_rad, 3) +
               ", detected=" + std::to_string(r.value.n_detected_ellipses) +
               ", identified=" + std::to_string(r.value.n_identified_ellipses) + ")";
      });
}

}  // namespace velquist::python
