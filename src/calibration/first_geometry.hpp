#pragma once
// The geometry a frame's picked peaks give before its rings are measured:
// the auto-calibration routes, and the ring arcs when they refuse.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/auto.hpp"
#include "calibration/massif.hpp"
#include "calibration/point.hpp"
#include "calibration/refinement.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// A route explaining this share of the peaks beyond chance is not second-guessed.
constexpr double kSettledKappa = 0.98;

struct FirstGeometry {
  poni::PoniParams poni;
  std::string route;  // "radial", "ransac", "grid" or "arcs"
  double share_explained = 0.0;
  double kappa = 0.0;
  std::size_t n_peaks_explained = 0;  // not counted on the arc route
  std::size_t n_arcs = 0;             // arc route only
};

// Half-width (pixels) of the square about each picked peak whose centroid
// replaces it, and the most times the square is re-centred.
constexpr std::size_t kRidgeHalfPx = 2;
constexpr std::size_t kRidgeRounds = 4;

// Each peak moved to the centroid of the (2 kRidgeHalfPx + 1)² pixels about
// it, weighed by their height above the square's lowest, the square
// re-centred on the centroid until it stays (at most kRidgeRounds times,
// never beyond kRidgeHalfPx of the peak): a local maximum of the counts on a
// broad ring lies anywhere on its crest, up to the ring's width off its
// middle, and the centroid of its neighbourhood lies near the ridge. A
// square that leaves the frame or holds a masked (NaN) pixel is not taken
// (its centroid would lean away from the gap): the peak stays where the
// last square taken put it.
std::vector<Point> ridge_centred(const ImageView& image, std::span<const Point> peaks);

// The routes below start from the peaks moved onto their ridges
// (ridge_centred). A named route runs as asked (a geometry the peaks leave uncertain is
// taken: the ring positions measured next pin it down better). Auto runs
// the ellipse routes one after the other: the RANSAC route alone when it
// explains kSettledKappa of the peaks beyond chance, else the one of the two
// explaining more (RANSAC first: it reads tilted rings the radial route
// refuses only after a long search, and refuses arcs it cannot read at
// once). When both refuse, the rings are seen only as short arcs (strong
// tilt, PONI near an edge or off the detector) and the arcs grouped from the
// peaks fix the geometry; when they do not either, the radial route's
// refusal is thrown. The grid search is left out of auto: it costs more than
// everything else together and finds nothing the arcs miss.
//
// `image` has NaN at masked pixels; `peaks` are its peaks.
FirstGeometry first_geometry(const ImageView& image, std::span<const Point> peaks,
                             const std::vector<double>& d_spacings, double wavelength_m, double pixel1,
                             double pixel2, AutoMethod method, const FixFlags& fixed);

// The arc search alone (auto's last resort, or asked for by name): nothing
// when the arcs explain no geometry.
std::optional<FirstGeometry> geometry_from_arcs(const ImageView& image, std::span<const Point> peaks,
                                                const std::vector<double>& d_spacings, double wavelength_m,
                                                double pixel1, double pixel2, const FixFlags& fixed);

}  // namespace velquist::calibration
