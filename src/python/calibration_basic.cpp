// Python face of the calibration building blocks: calibrants, peak pickers,
// RANSAC ellipses, ring centre and ring identification.
#include <optional>

#include "calibration/massif.hpp"
#include "calibration/ring_centre.hpp"
#include "calibration/random.hpp"
#include "core/error.hpp"
#include "python/calibration_types.hpp"
#include "python/convert.hpp"
#include "python/registration.hpp"
#include "python/without_gil.hpp"

namespace velquist::python {

namespace cal = velquist::calibration;

// Returns a reference to the calibrant stored inside the Python object rather than a copy, so it
// is usable only while value stays alive; the callers here use it within the same call, where the
// argument keeps the object alive.
const cal::Calibrant& to_calibrant(py::handle value, const char* arg) {
  // The type is tested before the cast so that a wrong argument is reported through
  // convert::raise_cannot_convert, with the argument name and the expected type "Calibrant",
  // instead of through a cast error.
  if (!py::isinstance<PyCalibrant>(value)) convert::raise_cannot_convert(value, arg, "Calibrant");
  return value.cast<const PyCalibrant&>().value;
}

// Builds the points in the order convert::to_pair_list yields them, with the first item as d1 and
// the second as d2; an empty sequence gives an empty vector, which is passed on to the core
// unchanged.
std::vector<cal::Point> to_points(py::handle value, const char* arg) {
  std::vector<cal::Point> points;
  // Input order is kept because RansacEllipseResult.assignments is indexed by input point, so
  // entry i there refers to the i-th pair the caller passed.
  for (const auto& [d1, d2] : convert::to_pair_list(value, arg)) points.push_back({d1, d2});
  return points;
}

// Inverse of to_points: each Point becomes a (d1, d2) tuple of floats, in the same order as the
// span.
py::list points_to_list(std::span<const cal::Point> points) {
  // py::list(n) makes a list with n empty slots; the loop below assigns every index from 0 to n -
  // 1, so no slot is left unset when the list is returned.
  py::list out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    out[i] = py::make_tuple(points[i].d1, points[i].d2);
  }
  return out;
}

namespace {

template <class T>
py::object optional_to_py(const std::optional<T>& v) {
  // An empty optional becomes None and a present one is cast by value, so
  // std::optional<std::size_t>{3} gives the Python int 3.
  return v ? py::cast(*v) : py::none();
}

// A new list of values or None.
template <class T>
py::list optional_list(const std::vector<std::optional<T>>& values) {
  // One entry per input element, in the same order, so {2, empty, 0} becomes [2, None, 0]; an
  // empty vector gives an empty list.
  py::list out;
  for (const auto& v : values) out.append(optional_to_py(v));
  return out;
}

// The image of a peak picker, borrowed in its own row order. The layout is
// checked after every argument has been converted.
cal::ImageView image_view(const convert::ArrayRef& ref) {
  // ImageView carries only a pointer, a row count and a column count, so it can describe nothing
  // but a row-major block; any array without the C-contiguous flag is refused here with
  // InvalidValue instead of being read with the wrong layout.
  if (!(ref.array.flags() & py::array::c_style)) {
    throw InvalidValue("image must be C-contiguous (row-major) float64");
  }
  // A second layout test through convert::is_borrowable, whose error text covers non-contiguous
  // and misaligned buffers; both tests run before the data pointer is taken.
  if (!convert::is_borrowable(ref)) {
    throw InvalidValue("image must be contiguous: The given array is not contiguous or is misaligned.");
  }
  // The view points straight into the NumPy buffer without copying, so ref.array must outlive
  // every use of the view; in the callers the ArrayRef is a local that lasts until the search has
  // returned.
  return {static_cast<const double*>(ref.array.data()), ref.rows, ref.cols};
}

// ---- peak picking ----

const char* const find_peaks_massif_doc =
    R"(find_peaks_massif(image, seed, valley_size=None, max_peaks=200, dedup_dist=1.0)
--

Sub-pixel peaks of the connected above-local-background region ("massif")
that holds an integer (d1, d2) seed.

A pixel is foreground when it is brighter than the image smoothed by a
Gaussian of width `valley_size`; the peaks are the local maxima reached by
climbing from the brighter pixels of the seed's 4-connected foreground
region. NaN pixels are never foreground and never a peak.

Parameters
----------
image : numpy.ndarray
    2-D float64 image, C-contiguous (row-major).
seed : tuple of int
    (d1, d2) = (row, column) of a pixel of the region.
valley_size : float, optional
    Gaussian sigma of the background filter, in pixels; must be positive.
    Defaults to `max(5, max(dim1, dim2) / 50)`.
max_peaks : int
    Cap on the returned sub-peaks (default 200).
dedup_dist : float
    Peaks closer than `dedup_dist` pixels are merged (default 1.0).

Returns
-------
list of (float, float)
    (d1, d2) peak centres in pixels (pixel centres at integers), the peak
    reached from the seed first. Empty when the seed lies outside the image
    or on a background pixel.
)";

// The defaults in the header line (valley_size None, threshold_factor 3.0, max_peaks 5000) repeat
// the py::arg defaults in register_find_peaks_image and must change together with them. With k =
// 3, a residual of mean 10 and standard deviation 2 sets the bar at 10 + 3 * 2 = 16, so only
// pixels whose residual exceeds 16 are candidates.
const char* const find_peaks_image_doc =
    R"(find_peaks_image(image, valley_size=None, threshold_factor=3.0, max_peaks=5000)
--

Image-wide peak extraction, without a seed.

Returns sub-pixel (d1, d2) peak centres for every above-background blob: a
pixel is a peak candidate when its residual (image minus the Gaussian
background) satisfies value > mean + k * std of the residual and no
neighbour is brighter. Border pixels are never reported. NaN pixels are
never foreground and never a peak, and do not enter the residual statistics.

Parameters
----------
image : numpy.ndarray
    2-D float64 image, C-contiguous (row-major).
valley_size : float, optional
    Gaussian sigma of the background filter, in pixels; must be positive.
    Adaptive default `max(5, max(dim1, dim2) / 50)` if None.
threshold_factor : float
    The factor k of the foreground rule value > mean + k * std of the
    residual (default 3.0).
max_peaks : int
    Cap on the number of peaks (default 5000).

Returns
-------
list of (float, float)
    (d1, d2) peak centres in pixels, in row-major scan order.
)";

}  // namespace

// Every argument is converted with the GIL held, in parameter order; the image layout is checked
// next, and only then is the GIL released for the search. A bad seed or max_peaks is therefore
// reported before a layout error, and every failure happens before any search work starts.
void register_find_peaks_massif(py::module_& m) {
  m.def(
      "find_peaks_massif",
      [](py::handle image, py::handle seed, py::handle valley_size, py::handle max_peaks,
         py::handle dedup_dist) {
        // Kept as a named local because the view built below borrows its buffer; letting it go
        // earlier could leave the view pointing at memory it no longer holds.
        const convert::ArrayRef array = convert::to_f64_matrix(image, "image");
        // The seed pair is (row, column): row is handed on as d1 and col as d2, matching the
        // coordinates of the returned peaks.
        const auto [row, col] = convert::to_usize_pair(seed, "seed");
        // None stays an empty optional, so the adaptive default width quoted in the docstring is
        // left for cal::find_peaks_massif to choose.
        const auto sigma = convert::to_optional_f64(valley_size, "valley_size");
        const std::size_t cap = convert::to_usize(max_peaks, "max_peaks");
        // Passed on as given; the default 1.0 merges peaks that lie less than one pixel apart.
        const double dedup = convert::to_f64(dedup_dist, "dedup_dist");
        const cal::ImageView view = image_view(array);
        // Only plain C++ values are used inside the without_gil lambda, as required while the GIL
        // is released; the returned vector is turned into Python tuples by points_to_list outside
        // the lambda.
        return points_to_list(
            without_gil([&] { return cal::find_peaks_massif(view, row, col, sigma, cap, dedup); }));
      },
      py::arg("image"), py::arg("seed"), py::arg("valley_size") = py::none(), py::arg("max_peaks") = 200,
      py::arg("dedup_dist") = 1.0, find_peaks_massif_doc);
}

// Same order as register_find_peaks_massif: all arguments first, then the layout check, then the
// search without the GIL.
void register_find_peaks_image(py::module_& m) {
  m.def(
      "find_peaks_image",
      [](py::handle image, py::handle valley_size, py::handle threshold_factor, py::handle max_peaks) {
        const convert::ArrayRef array = convert::to_f64_matrix(image, "image");
        // None leaves the width to cal::find_peaks_image; by the docstring's rule max(5, max(dim1,
        // dim2) / 50), a 2048 by 1024 image gets 2048 / 50 = 40.96 pixels.
        const auto sigma = convert::to_optional_f64(valley_size, "valley_size");
        const double k = convert::to_f64(threshold_factor, "threshold_factor");
        const std::size_t cap = convert::to_usize(max_peaks, "max_peaks");
        const cal::ImageView view = image_view(array);
        // The peaks come back in row-major scan order, and points_to_list keeps that order.
        return points_to_list(without_gil([&] { return cal::find_peaks_image(view, sigma, k, cap); }));
      },
      py::arg("image"), py::arg("valley_size") = py::none(), py::arg("threshold_factor") = 3.0,
      py::arg("max_peaks") = 5000, find_peaks_image_doc);
}

// ---- ellipses ----

namespace {

// The rng_seed in the header line repeats cal::kRansacDefaultSeed, which register_ransac_ellipses
// uses as the real default; the two must stay equal, like every other default listed here.
const char* const ransac_ellipses_doc =
    R"(ransac_ellipses(points, inlier_threshold=1.5, min_inliers=10, max_iterations=2000, max_ellipses=12, max_axis_ratio=None, dedupe_center_dist=5.0, dedupe_size_rel=0.02, rng_seed=13907096686470247510)
--

RANSAC ellipse clustering of a list of 2-D peak coordinates.

Finds the ellipse supported by the most points, removes its inliers and
repeats; near-duplicate ellipses are then merged. The ellipses are returned
sorted by semi-major axis (for a powder pattern this matches ring index
k = 0, 1, 2, ...), with a per-point assignment vector.

Parameters
----------
points : list of (float, float)
    (d1, d2) peak coordinates in pixels.
inlier_threshold : float
    Distance in pixels for inlier acceptance (default 1.5).
min_inliers : int
    Minimum points to accept an ellipse (default 10).
max_iterations : int
    Random 5-point samples per ellipse search (default 2000).
max_ellipses : int
    Cap on the number of ellipses found (default 12).
max_axis_ratio : float, optional
    Reject models with semi_major / semi_minor above this; None disables
    the test.
dedupe_center_dist : float
    Ellipses whose centres are at most this far apart (pixels) ...
dedupe_size_rel : float
    ... and whose semi-major axes differ by at most this fraction are
    merged (defaults 5.0 and 0.02; both 0 disable merging).
rng_seed : int
    Seed of the random generator, for reproducibility.

Returns
-------
RansacEllipseResult
)";

// The coefficient order A to F matches the list built by the conic property, which copies
// e.value.conic element by element.
const char* const ellipse_conic_doc =
    "Conic coefficients `[A, B, C, D, E, F]` with the convention\n"
    "A x\u00b2 + B xy + C y\u00b2 + D x + E y + F = 0";

// First-order means this is not the true Euclidean distance: for the circle x² + y² - 1 = 0 and
// the point (2, 0), Q = 3 and |grad Q| = |(4, 0)| = 4, giving 0.75 where the true distance is 1.
const char* const ellipse_distance_doc = R"(distance($self, point)
--

First-order (Sampson) distance in pixels from a (d1, d2) point to the
ellipse: |Q| / |grad Q| of the conic Q; infinite where the gradient vanishes.
)";

}  // namespace

// Converts the points and every setting with the GIL held, runs the search with the GIL released
// and wraps the result for Python.
void register_ransac_ellipses(py::module_& m) {
  m.def(
      "ransac_ellipses",
      [](py::handle points, py::handle inlier_threshold, py::handle min_inliers, py::handle max_iterations,
         py::handle max_ellipses, py::handle max_axis_ratio, py::handle dedupe_center_dist,
         py::handle dedupe_size_rel, py::handle rng_seed) {
        // The order of this vector fixes the meaning of the result's assignments: entry i
        // describes the i-th input pair.
        const std::vector<cal::Point> pts = to_points(points, "points");
        cal::RansacSettings s;
        s.inlier_threshold = convert::to_f64(inlier_threshold, "inlier_threshold");
        s.min_inliers = convert::to_usize(min_inliers, "min_inliers");
        s.max_iterations = convert::to_usize(max_iterations, "max_iterations");
        s.max_ellipses = convert::to_usize(max_ellipses, "max_ellipses");
        // Unlike the other settings this one is optional, so None reaches the core as an empty
        // value, which the docstring says turns the axis-ratio test off.
        s.max_axis_ratio = convert::to_optional_f64(max_axis_ratio, "max_axis_ratio");
        s.dedupe_center_dist = convert::to_f64(dedupe_center_dist, "dedupe_center_dist");
        s.dedupe_size_rel = convert::to_f64(dedupe_size_rel, "dedupe_size_rel");
        // The Python default is built as py::int_ from the unsigned constant
        // cal::kRansacDefaultSeed, so the default int holds its whole value; the docstring
        // promises reproducible results for a given seed.
        s.rng_seed = convert::to_usize(rng_seed, "rng_seed");
        // The core result is moved into a PyRansacEllipseResult, whose ellipses and assignments
        // are only read from then on.
        return PyRansacEllipseResult{without_gil([&] { return cal::ransac_ellipses(pts, s); })};
      },
      py::arg("points"), py::arg("inlier_threshold") = 1.5, py::arg("min_inliers") = 10,
      py::arg("max_iterations") = 2000, py::arg("max_ellipses") = 12, py::arg("max_axis_ratio") = py::none(),
      py::arg("dedupe_center_dist") = 5.0, py::arg("dedupe_size_rel") = 0.02,
      py::arg("rng_seed") = py::int_(cal::kRansacDefaultSeed), ransac_ellipses_doc);
}

// No py::init is bound, so Python code cannot construct an EllipseFit itself; instances reach
// Python only through RansacEllipseResult.ellipses, and identify_rings accepts nothing else.
void register_ellipse_fit_class(py::module_& m) {
  py::class_<PyEllipseFit>(m, "EllipseFit",
                           "An ellipse fitted to peak positions, in (d1, d2) pixel coordinates.\n\n"
                           "Produced by `ransac_ellipses`; read-only.")
      .def_property_readonly(
          "center", [](const PyEllipseFit& e) { return py::make_tuple(e.value.center.d1, e.value.center.d2); },
          "Geometric centre `(d1, d2)` in pixels.")
      .def_property_readonly(
          "semi_major", [](const PyEllipseFit& e) { return e.value.semi_major; }, "Larger semi-axis, pixels.")
      .def_property_readonly(
          "semi_minor", [](const PyEllipseFit& e) { return e.value.semi_minor; }, "Smaller semi-axis, pixels.")
      .def_property_readonly(
          "theta", [](const PyEllipseFit& e) { return e.value.theta; },
          "Direction of the major axis in radians, from the d1 axis towards d2.")
      .def_property_readonly(
          "conic",
          [](const PyEllipseFit& e) {
            // A fresh list is built on every access, so changing it in Python never alters the
            // stored fit.
            py::list out;
            for (const double c : e.value.conic) out.append(c);
            return out;
          },
          ellipse_conic_doc)
      .def(
          "distance",
          [](const PyEllipseFit& e, py::handle point) {
            // The point is read as a float pair in the same (d1, d2) frame as center, the first
            // element standing for x and the second for y of the conic.
            const auto [x, y] = convert::to_f64_pair(point, "point");
            return e.value.distance(x, y);
          },
          py::arg("point"), ellipse_distance_doc)
      .def("__repr__", [](const PyEllipseFit& e) { return e.value.repr(); });
}

void register_ransac_ellipse_result_class(py::module_& m) {
  py::class_<PyRansacEllipseResult>(m, "RansacEllipseResult",
                                    "Ellipses found by `ransac_ellipses` and the assignment of each input "
                                    "point.\n\nRead-only.")
      .def_property_readonly(
          "ellipses",
          [](const PyRansacEllipseResult& r) {
            py::list out;
            // Each access wraps a copy of every fit in a new EllipseFit object, so two reads of
            // ellipses give equal but distinct objects.
            for (const auto& e : r.value.ellipses) out.append(py::cast(PyEllipseFit{e}));
            return out;
          },
          "List of `EllipseFit`, sorted by semi-major axis (smallest first).")
      .def_property_readonly(
          "assignments",
          [](const PyRansacEllipseResult& r) { return optional_list(r.value.assignments); },
          "Per input point, the index into `ellipses` of the ellipse it is an\n"
          "inlier of, or `None` for an outlier.")
      .def(
          "inlier_mask",
          [](const PyRansacEllipseResult& r) {
            py::list out;
            // Derived from assignments rather than stored, so the mask has one entry per input
            // point and is True exactly where assignments holds an index.
            for (const auto& a : r.value.assignments) out.append(py::bool_(a.has_value()));
            return out;
          },
          "inlier_mask($self)\n--\n\n`True` for inliers (any ellipse), `False` for outliers.")
      .def(
          "n_ellipses", [](const PyRansacEllipseResult& r) { return r.value.ellipses.size(); },
          "n_ellipses($self)\n--\n\nNumber of ellipses found.");
}

// ---- ring centre ----

namespace {

// As for ransac_ellipses, the rng_seed in the header line repeats cal::kRingCenterDefaultSeed used
// by the binding. Scoring example: with top_k_bins = 2 and bin counts 40, 3, 25 and 1, a candidate
// scores 40 + 25 = 65.
const char* const estimate_ring_center_doc =
    R"(estimate_ring_center(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, rng_seed=13739370787864702989)
--

Estimate the common centre of the diffraction rings from a peak cloud,
without knowing which peak belongs to which ring.

Random triples of peaks define candidate circle centres; each candidate is
scored by how strongly the peak distances from it cluster into a few narrow
radial bands (the sum of the `top_k_bins` tallest bins of the radial
histogram), and the best candidate wins. The method is robust to partial
arcs and to beams off the detector as long as the rings are nearly
circular.

The ring centre equals the point of normal incidence (and the beam centre)
only for a detector perpendicular to the beam; for a tilted detector each
ring's ellipse has its own centre, and the estimate is a useful starting
guess only when the rings are nearly circular (rot1 and rot2 within a few
degrees). Heavily tilted detectors need a tilt-aware, ellipse-based
estimator.

Parameters
----------
peaks : list of (float, float)
    (d1, d2) peak positions in pixels, e.g. from `find_peaks_image`.
max_trials : int
    Number of 3-point samples drawn (default 500).
radial_bin_width : float
    Width of the radial histogram bins in pixels (default 4.0).
top_k_bins : int
    The score is the sum of the K largest bin counts (default 10).
max_radius_px : float
    Distances at or beyond this are ignored, and centres with a coordinate
    beyond it are rejected (default 5000.0).
rng_seed : int
    Seed of the random generator, for reproducibility.

Returns
-------
tuple of float or None
    The centre (d1, d2) in pixels, or None when there are too few peaks or
    no valid trial.
)";

}  // namespace

// Declared to return py::object because the result is either None or a tuple; conversions run with
// the GIL held and the estimate without it.
void register_estimate_ring_center(py::module_& m) {
  m.def(
      "estimate_ring_center",
      [](py::handle peaks, py::handle max_trials, py::handle radial_bin_width, py::handle top_k_bins,
         py::handle max_radius_px, py::handle rng_seed) -> py::object {
        // peaks may be short or empty; the docstring promises None rather than an error when there
        // are too few.
        const std::vector<cal::Point> pts = to_points(peaks, "peaks");
        cal::RingCenterSettings s;
        s.max_trials = convert::to_usize(max_trials, "max_trials");
        s.radial_bin_width = convert::to_f64(radial_bin_width, "radial_bin_width");
        s.top_k_bins = convert::to_usize(top_k_bins, "top_k_bins");
        s.max_radius_px = convert::to_f64(max_radius_px, "max_radius_px");
        s.rng_seed = convert::to_usize(rng_seed, "rng_seed");
        const auto estimate = without_gil([&] { return cal::estimate_ring_center(pts, s); });
        // An empty estimate becomes None, covering both cases the docstring names: too few peaks
        // or no valid trial.
        if (!estimate) return py::none();
        // Only the centre is read from the estimate and returned as (d1, d2) in pixels.
        return py::make_tuple(estimate->center.d1, estimate->center.d2);
      },
      py::arg("peaks"), py::arg("max_trials") = 500, py::arg("radial_bin_width") = 4.0,
      py::arg("top_k_bins") = 10, py::arg("max_radius_px") = 5000.0,
      py::arg("rng_seed") = py::int_(cal::kRingCenterDefaultSeed), estimate_ring_center_doc);
}

// ---- ring identification ----

namespace {

// Worked match: an anchor ellipse of semi-major 100 pixels and another of 150 pixels give the
// ratio 1.5; with ratio_tolerance 0.02 a calibrant ring matches when its tan(2θ) ratio to the
// anchor ring lies within 2 % of that, about 1.47 to 1.53.
const char* const identify_rings_doc =
    R"(identify_rings(ellipses, calibrant, wavelength, ratio_tolerance=0.02, max_anchor_ring=8, min_matches=3)
--

Label each ellipse with the calibrant ring that produced it, without any
geometry.

For a detector perpendicular to the beam the ring radii obey the invariant
r_k / r_0 = tan(2θ_k) / tan(2θ_0) at any distance. Every
(anchor_ellipse, anchor_ring) hypothesis is tried: the other ellipses are
matched to rings by their size ratio to the anchor, and the hypothesis
whose implied distances agree best wins. The result copes with missing
calibrant rings, spurious ellipses and a smallest ellipse that is not
ring 0.

Parameters
----------
ellipses : list of EllipseFit
    Ellipses sorted by semi-major axis (ascending), as returned by
    `ransac_ellipses`.
calibrant : Calibrant
    Reference powder.
wavelength : float
    Beam wavelength in metres.
ratio_tolerance : float
    Relative tolerance on size-ratio matching and on distance consistency
    (default 0.02 = 2 %).
max_anchor_ring : int
    Highest usable calibrant ring tried as the anchor (default 8).
min_matches : int
    Minimum matched ellipses for a hypothesis to count, and for
    `confident` (default 3).

Returns
-------
RingIdResult
)";

}  // namespace

// Unlike the other entry points in this file, the core call here runs with the GIL still held; it
// receives the calibrant's d-spacings rather than the Calibrant itself.
void register_identify_rings(py::module_& m) {
  m.def(
      "identify_rings",
      [](py::handle ellipses, py::handle calibrant, py::handle wavelength, py::handle ratio_tolerance,
         py::handle max_anchor_ring, py::handle min_matches) {
        std::vector<cal::EllipseFit> fits;
        // Items are checked one by one as they are copied; the first one that is not an EllipseFit
        // aborts the call under the argument name "ellipses", and nothing built so far is kept.
        for (const py::object& item : convert::sequence_items(ellipses, "ellipses")) {
          if (!py::isinstance<PyEllipseFit>(item)) convert::raise_cannot_convert(item, "ellipses", "EllipseFit");
          // Copies the fit out of its Python wrapper, so fits no longer depends on the Python
          // objects once filled.
          fits.push_back(item.cast<const PyEllipseFit&>().value);
        }
        // A reference into the Python calibrant, valid for this call; its d_spacings() are read
        // only in the core call below.
        const cal::Calibrant& cal_ref = to_calibrant(calibrant, "calibrant");
        const double lambda = convert::to_f64(wavelength, "wavelength");
        cal::RingIdSettings s;
        s.ratio_tolerance = convert::to_f64(ratio_tolerance, "ratio_tolerance");
        s.max_anchor_ring = convert::to_usize(max_anchor_ring, "max_anchor_ring");
        s.min_matches = convert::to_usize(min_matches, "min_matches");
        // Ellipse indices in the result follow the input order and ring indices follow the
        // calibrant's order, largest d first; the docstring asks for ellipses sorted by ascending
        // semi-major axis, as ransac_ellipses returns them.
        return PyRingIdResult{cal::identify_rings(fits, cal_ref.d_spacings(), lambda, s)};
      },
      py::arg("ellipses"), py::arg("calibrant"), py::arg("wavelength"), py::arg("ratio_tolerance") = 0.02,
      py::arg("max_anchor_ring") = 8, py::arg("min_matches") = 3, identify_rings_doc);
}

// Read-only: each property builds its Python value from the stored result on access.
void register_ring_id_result_class(py::module_& m) {
  py::class_<PyRingIdResult>(m, "RingIdResult",
                             "Calibrant ring assigned to each ellipse by `identify_rings`.\n\nRead-only.")
      .def_property_readonly(
          "ring_index",
          [](const PyRingIdResult& r) { return optional_list(r.value.ring_index); },
          "Per-ellipse calibrant ring assignment. `None` = ellipse couldn't be\n"
          "matched to any calibrant ring within tolerance.")
      .def_property_readonly(
          "anchor_ring", [](const PyRingIdResult& r) { return optional_to_py(r.value.anchor_ring); },
          "Calibrant ring of the smallest ellipse, or `None` if that ellipse is\nunmatched.")
      .def_property_readonly(
          "n_matched", [](const PyRingIdResult& r) { return r.value.n_matched; },
          "Number of ellipses confidently matched to calibrant rings.")
      .def_property_readonly(
          "confident", [](const PyRingIdResult& r) { return r.value.confident; },
          "True iff `n_matched >= min_matches`.")
      .def("__repr__", [](const PyRingIdResult& r) { return r.value.repr(); });
}

// ---- calibrant ----

namespace {

const char* const from_file_doc = R"(from_file(path)
--

Load a calibrant from a `.D` file: one d-spacing in ångström per line
(further columns ignored), `#` starts a comment. The name is the file name
without its extension.

Raises
------
OSError
    If the file cannot be read, a line does not start with a number, or
    the file holds no positive d-spacing.
)";

const char* const from_d_spacings_doc = R"(from_d_spacings(name, d_spacings)
--

Build from an explicit list of d-spacings (Å).)";

// Bragg's law gives 2θ = 2 asin(λ / 2d) with λ and d in the same unit: λ = 1e-10 m (1 Å) and d = 2
// Å give λ / 2d = 0.25 and 2θ ≈ 0.505 rad, while d = 0.4 Å gives 1.25 > 1 and so None.
const char* const two_theta_rad_doc = R"(two_theta_rad($self, wavelength_m)
--

2θ in radians of each ring, in ring order, at the given wavelength in
metres. Rings outside the Bragg-physical range (λ / 2d > 1) yield `None`.)";

}  // namespace

// Only static factories are bound, with no py::init, so every Calibrant in Python comes from
// from_file or from_d_spacings.
void register_calibrant_class(py::module_& m) {
  py::class_<PyCalibrant>(m, "Calibrant",
                          "A reference powder: its name and its d-spacings in ångström, largest\n"
                          "first (ring 0 is the largest d). Built by `Calibrant.from_file` or\n"
                          "`Calibrant.from_d_spacings`.")
      .def_static(
          "from_file",
          [](py::handle path) { return PyCalibrant{cal::Calibrant::from_file(convert::to_path(path, "path"))}; },
          py::arg("path"), from_file_doc)
      .def_static(
          "from_d_spacings",
          [](py::handle name, py::handle d_spacings) {
            // The name and the list are converted into locals first and then moved into the
            // factory, so a conversion failure in either argument happens before any Calibrant is
            // built.
            std::string n = convert::to_string(name, "name");
            std::vector<double> d = convert::to_f64_list(d_spacings, "d_spacings");
            return PyCalibrant{cal::Calibrant::from_d_spacings(std::move(n), std::move(d))};
          },
          py::arg("name"), py::arg("d_spacings"), from_d_spacings_doc)
      .def_property_readonly(
          "name", [](const PyCalibrant& c) { return c.value.name(); }, "Display name.")
      .def_property_readonly(
          "d_spacings",
          [](const PyCalibrant& c) {
            py::list out;
            // Copied into a new list on each access; editing that list does not change the
            // calibrant.
            for (const double d : c.value.d_spacings()) out.append(d);
            return out;
          },
          "d-spacings in ångström, largest first.")
      .def(
          "n_rings", [](const PyCalibrant& c) { return c.value.n_rings(); },
          "n_rings($self)\n--\n\nNumber of d-spacings (rings).")
      .def(
          "two_theta_rad",
          [](const PyCalibrant& c, py::handle wavelength_m) {
            // The result has one entry per ring, in ring order, with None for each ring beyond the
            // Bragg limit at this wavelength in metres.
            return optional_list(c.value.two_theta_rad(convert::to_f64(wavelength_m, "wavelength_m")));
          },
          py::arg("wavelength_m"), two_theta_rad_doc)
      .def("__repr__", [](const PyCalibrant& c) { return c.value.repr(); });
}

}  // namespace velquist::python
