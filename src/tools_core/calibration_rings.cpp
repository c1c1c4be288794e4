// The one-call calibration after its first geometry: hot pixels, ring
// positions measured on the frame, the refinement on them and its judgement.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calibration/calibrant.hpp"
#include "calibration/one_call.hpp"
#include "calibration/ring_measure.hpp"
#include "tools_core/calibration_convert.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// This is the same two-dimensional check as the other binding files. The view borrows the buffer
// of `image` for as long as the argument lives.
calibration::ImageView image_of(const DoubleArray& image) {
  if (image.ndim() != 2) throw py::value_error("image must be two-dimensional");
  return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

// NumPy booleans are one byte holding 0 or 1.
std::span<const std::uint8_t> mask_of(const BoolArray& masked, const DoubleArray& image) {
  // The mask must match the image shape exactly, so that byte i of the mask lies over pixel i of
  // the image's row-major buffer.
  if (masked.ndim() != 2 || masked.shape(0) != image.shape(0) || masked.shape(1) != image.shape(1)) {
    throw py::value_error("masked must be a boolean array of the image's shape");
  }
  // bool must be one byte for its storage to be read as uint8_t. BoolArray is C-ordered, so the
  // span covers rows × cols bytes in the image's order.
  static_assert(sizeof(bool) == 1);
  return {reinterpret_cast<const std::uint8_t*>(masked.data()), static_cast<std::size_t>(masked.size())};
}

// `ring_of` needs at least one entry per point. Ring indices are stored as int64 in a NumPy array,
// while d1 and d2 go to to_array without a copy.
py::dict points_to_dict(const std::vector<calibration::Point>& points, const std::vector<std::size_t>& ring_of) {
  const auto n = static_cast<py::ssize_t>(points.size());
  std::vector<double> d1(points.size()), d2(points.size());
  py::array_t<std::int64_t> ring(n);
  auto k = ring.mutable_unchecked<1>();
  for (std::size_t i = 0; i < points.size(); ++i) {
    d1[i] = points[i].d1, d2[i] = points[i].d2;
    k(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(ring_of[i]);
  }
  py::dict out;
  out["d1"] = to_array(std::move(d1), {n});
  out["d2"] = to_array(std::move(d2), {n});
  out["ring"] = ring;
  return out;
}

py::dict rings_result_to_dict(const calibration::RingsResult& r, const std::vector<double>& d_spacings) {
  // The point arrays come first, so 'd1', 'd2' and 'ring' share the dict with the summary keys
  // added below.
  py::dict out = points_to_dict(r.points, r.ring_of);
  out["poni"] = poni_to_dict(r.poni);
  out["from_peaks"] = r.from_peaks;
  py::list rings;
  for (const auto& ring : r.rings) {
    // Each ring is reported as the tuple (ring, tth, n_points, mean_rad, rms_rad).
    rings.append(py::make_tuple(ring.ring, ring.tth, ring.n_points, ring.mean_rad, ring.rms_rad));
  }
  out["rings"] = rings;
  out["rms_rad"] = r.rms_rad;
  out["rms_px"] = r.rms_px;
  out["n_points"] = r.points.size();
  py::dict sigma, corr;
  // These are the values when there is no uncertainty: empty 'sigma' and 'correlations' dicts,
  // None for both beam entries, and 0.0 for random_rad and systematic_rad further down.
  py::object beam = py::none(), beam_sigma = py::none();
  if (r.uncertainty) {
    // Only the parameters reported: free ones other than the wavelength.
    calibration::Uncertainty shown = *r.uncertainty;
    // A parameter stays only if it is both present and reported. For example, a wavelength that is
    // present but not reported drops out of 'sigma' and 'correlations'.
    for (std::size_t k = 0; k < calibration::kNumParams; ++k) shown.present[k] = shown.present[k] && r.reported[k];
    // Empty fix flags are passed, and only sigma, correlations, beam_centre and beam_sigma are
    // taken from the result. Its beyond_tolerance entry is not copied into the output.
    const py::dict u = uncertainty_to_dict(shown, r.poni, calibration::FixFlags{});
    sigma = u["sigma"], corr = u["correlations"], beam = u["beam_centre"], beam_sigma = u["beam_sigma"];
  }
  out["sigma"] = sigma;
  out["correlations"] = corr;
  out["random_rad"] = r.uncertainty ? r.uncertainty->random_rad : 0.0;
  out["systematic_rad"] = r.uncertainty ? r.uncertainty->systematic_rad : 0.0;
  out["beam_centre"] = beam;
  out["beam_sigma"] = beam_sigma;
  out["warnings"] = r.warnings;
  out["confident"] = r.confident;
  // At the final geometry's wavelength, as the residuals are.
  std::vector<double> listed;
  for (const auto& ring : r.listed) {
    // Each 2θ is recomputed from d_spacings[ring.ring] at the final wavelength, falling back to
    // the stored ring.tth when ring_two_theta gives no value. ring.ring must index into
    // d_spacings.
    listed.push_back(calibration::ring_two_theta(r.poni.wavelength, d_spacings[ring.ring]).value_or(ring.tth));
  }
  out["ring_two_theta"] = listed;
  return out;
}

}  // namespace

void register_calibration_rings(py::module_& m) {
  m.def(
      "hot_pixels",
      [](const DoubleArray& image, const BoolArray& masked) {
        const calibration::ImageView view = image_of(image);
        const std::span<const std::uint8_t> mask = mask_of(masked, image);
        std::vector<std::uint8_t> hot;
        {
          py::gil_scoped_release unlocked;
          // The engine returns one byte per pixel in the image's row-major order.
          hot = calibration::hot_pixels(view, mask);
        }
        // The output has the image's shape. memcpy copies hot.size() bytes, so `hot` must hold
        // rows × cols bytes of 0 or 1, which NumPy reads as booleans.
        py::array_t<bool> out({image.shape(0), image.shape(1)});
        std::memcpy(out.mutable_data(), hot.data(), hot.size());
        return out;
      },
      py::arg("image"), py::arg("masked"),
      "Isolated pixels far above every neighbour not masked (a ring's brightest pixel has bright "
      "neighbours along the ring), as a boolean array; masked pixels are never hot.");
  m.def(
      "largest_two_theta",
      [](const py::dict& poni, std::pair<std::size_t, std::size_t> shape) {
        // The shape arrives as a Python (rows, cols) pair. This call runs with the lock held.
        return calibration::largest_two_theta(poni_from_dict(poni), shape.first, shape.second);
      },
      py::arg("poni"), py::arg("shape"),
      "The largest 2θ (radians) on a frame of shape (rows, cols): the largest at its outline's pixel "
      "corners; NaN when one has no angle.");
  m.def(
      "measure_rings",
      [](const DoubleArray& image, const BoolArray& masked, const py::dict& poni,
         const std::vector<double>& d_spacings) {
        const calibration::ImageView view = image_of(image);
        const std::span<const std::uint8_t> mask = mask_of(masked, image);
        const poni::PoniParams g = poni_from_dict(poni);
        calibration::RingPoints pts;
        {
          py::gil_scoped_release unlocked;
          // An infinite upper bound with a zero margin passes every ring rings_up_to yields at
          // this wavelength on to measure_rings.
          const double anywhere = std::numeric_limits<double>::infinity();
          const auto rings = calibration::rings_up_to(d_spacings, g.wavelength, anywhere, 0.0);
          pts = calibration::measure_rings(view, mask, g, rings);
        }
        return points_to_dict(pts.points, pts.ring);
      },
      py::arg("image"), py::arg("masked"), py::arg("poni"), py::arg("d_spacings"),
      "Sub-pixel positions of every ring below 90° at a geometry: per ring and azimuthal sector where "
      "a profile fitted to the ring's core above its flanks puts the ring; sectors touching masked "
      "pixels or the edge skipped. {'d1', 'd2' (pixels, centres at integers), 'ring'}.");
  m.def(
      "refine_on_rings",
      [](const DoubleArray& image, const BoolArray& masked, const py::dict& start,
         const std::vector<double>& d_spacings, double wavelength_m, const DoubleArray& peaks,
         const std::vector<std::string>& fixed, double share_explained, double margin_rad) {
        const calibration::ImageView view = image_of(image);
        const std::span<const std::uint8_t> mask = mask_of(masked, image);
        const poni::PoniParams g = poni_from_dict(start);
        const std::vector<calibration::Point> pts = points_of(peaks);
        calibration::RingsSettings s;
        s.fixed = fixed_of(fixed);
        s.share_explained = share_explained;
        s.margin_rad = margin_rad;
        calibration::RingsResult r;
        {
          py::gil_scoped_release unlocked;
          // Every argument was converted above, so only C++ values are read with the lock
          // released.
          r = calibration::refine_on_rings(view, mask, g, d_spacings, wavelength_m, pts, s);
        }
        // d_spacings is passed along so ring_two_theta can be recomputed at the final wavelength.
        return rings_result_to_dict(r, d_spacings);
      },
      py::arg("image"), py::arg("masked"), py::arg("start"), py::arg("d_spacings"), py::arg("wavelength_m"),
      py::arg("peaks"), py::arg("fixed"), py::arg("share_explained"), py::arg("margin_rad"),
      "From the first geometry to the final one: every ring up to the frame's largest 2θ + margin is "
      "measured, the geometry refined on the positions (Huber), measured again from each refined geometry "
      "until it settles, and judged. {'poni', 'd1', 'd2', 'ring' (the points judged on), 'from_peaks', 'rings' (ring, "
      "2θ rad, points, mean and rms residual rad), 'rms_rad', 'rms_px', 'n_points', 'sigma', "
      "'correlations' (reported parameters), 'random_rad' and 'systematic_rad' (the scatter about the "
      "rings and of the rings' offsets), 'beam_centre', 'beam_sigma', 'warnings', 'confident', "
      "'ring_two_theta' (the rings listed)}.");
}

}  // namespace velquist::tools_core
