// The geometry a calibrant frame's peaks give before its rings are measured
// (the one-call calibration's first step): the auto-calibration routes, then
// the ring arcs.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/arcs.hpp"
#include "calibration/first_geometry.hpp"
#include "core/error.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

// The view borrows the array's buffer, so it is only valid while `image` is alive. Here that is
// the binding argument, which outlives the call.
calibration::ImageView image_view(const DoubleArray& image) {
  if (image.ndim() != 2) throw py::value_error("image must be two-dimensional");
  return {image.data(), static_cast<std::size_t>(image.shape(0)), static_cast<std::size_t>(image.shape(1))};
}

std::vector<calibration::Point> peak_list(const DoubleArray& peaks) {
  // The shape is checked before unchecked<2> reads columns 0 and 1. An empty (0, 2) array gives no
  // points.
  if (peaks.ndim() != 2 || peaks.shape(1) != 2) throw py::value_error("peaks must be an (n, 2) array of (d1, d2)");
  std::vector<calibration::Point> pts(static_cast<std::size_t>(peaks.shape(0)));
  const auto v = peaks.unchecked<2>();
  for (py::ssize_t i = 0; i < peaks.shape(0); ++i) pts[static_cast<std::size_t>(i)] = {v(i, 0), v(i, 1)};
  return pts;
}

}  // namespace

// The arc route's entry points are registered on the module here, beside the calibration bindings
// of the other registration functions.
void register_calibration_arcs(py::module_& m) {
  m.def(
      "first_geometry",
      [](const DoubleArray& image, const DoubleArray& peaks, const std::vector<double>& d_spacings,
         double wavelength, double pixel1, double pixel2, const std::string& method,
         const std::vector<std::string>& fixed) {
        const calibration::ImageView view = image_view(image);
        const std::vector<calibration::Point> pts = peak_list(peaks);
        // "arcs" is handled here and never reaches auto_method_from_name. In that case `how` is
        // set to Auto only to have a value; the arcs branch does not read it.
        const bool arcs_only = method == "arcs";
        const calibration::AutoMethod how =
            arcs_only ? calibration::AutoMethod::Auto : calibration::auto_method_from_name(method);
        // The fixed names are parsed with the lock held, so an unknown name raises before any
        // work.
        const calibration::FixFlags fix = calibration::fix_flags_from_names(fixed);
        calibration::FirstGeometry r;
        {
          py::gil_scoped_release unlocked;
          if (arcs_only) {
            auto found = calibration::geometry_from_arcs(view, pts, d_spacings, wavelength, pixel1, pixel2, fix);
            // This InvalidValue is thrown with the lock released. `unlocked` is destroyed during
            // unwinding, so the lock is held again before pybind11 turns the exception into a
            // Python one.
            if (!found) throw InvalidValue("no geometry puts the ring arcs grouped from the peaks on calibrant rings");
            r = std::move(*found);
          } else {
            r = calibration::first_geometry(view, pts, d_spacings, wavelength, pixel1, pixel2, how, fix);
          }
        }
        py::dict out;
        out["poni"] = poni_to_dict(r.poni);
        out["route"] = r.route;
        out["share_explained"] = r.share_explained;
        out["share_beyond_chance"] = r.kappa;
        out["n_arcs"] = r.n_arcs;
        return out;
      },
      py::arg("image"), py::arg("peaks"), py::arg("d_spacings"), py::arg("wavelength"), py::arg("pixel1"),
      py::arg("pixel2"), py::arg("method") = "auto", py::arg("fixed") = std::vector<std::string>{"wavelength"},
      "The geometry an (n, 2) peak array of `image` (NaN at masked pixels) gives before the rings are "
      "measured: {'poni', 'route' (radial, ransac, grid or arcs), 'share_explained', "
      "'share_beyond_chance', 'n_arcs'}. method: a route of auto_calibrate (lower case), arcs for the "
      "ring arcs alone, or auto: the "
      "RANSAC and radial routes, and the ring arcs grouped along the image's ridges when both refuse "
      "(then the radial route's refusal is raised as ValueError when the arcs explain nothing). A "
      "geometry the peaks do not pin down is returned, not refused.");
  m.def(
      "arcs_of",
      [](const DoubleArray& image, const DoubleArray& peaks, std::optional<double> link_px) {
        const calibration::ImageView view = image_view(image);
        const std::vector<calibration::Point> pts = peak_list(peaks);
        // Without link_px, the arc route's own link length is derived from the frame's rows, cols
        // and peak count. An explicit value is checked on the next line.
        const double link = link_px ? *link_px : calibration::arc_link_px(view.rows, view.cols, pts.size());
        // `!(link > 0.0)` also rejects NaN, since any comparison with NaN is false, and isfinite
        // rejects infinity. So 0, -1 and nan all raise ValueError.
        if (!(link > 0.0) || !std::isfinite(link)) throw py::value_error("link_px must be positive and finite");
        std::vector<std::vector<std::size_t>> groups;
        {
          py::gil_scoped_release unlocked;
          groups = calibration::arcs_of(pts, view, link);
        }
        // The index groups convert through pybind11's STL casters into a list of lists of ints.
        return groups;
      },
      py::arg("image"), py::arg("peaks"), py::arg("link_px") = py::none(),
      "The peaks ((n, 2) array of `image`, NaN at masked pixels) grouped into arcs along the image's "
      "ridges, as lists of peak indices, longest first: what the arc route starts from. link_px: the "
      "longest link (pixels); by default the arc route's for this frame and number of peaks.");
}

}  // namespace velquist::tools_core
