#pragma once
// Geometry from ring arcs, for frames whose rings are seen as short arcs.
//
// When the PONI lies near an edge or off the detector and the detector is
// strongly tilted, every ring crosses the frame as a short arc of an
// ellipse. Whole-ring ellipse detection then finds nothing consistent, and a
// grid around the peaks' centroid cannot reach a PONI hundreds of pixels
// away. Here the peaks are grouped into arcs (neighbouring peaks joined by a
// bright ridge in the image), and each of the longest arcs, taken as each
// calibrant ring in turn, gives a start: its circle of curvature centred on
// the beam, the ring's angle fixing the distance from the arc's radius. Each
// start is refined on whole arcs (an arc joins when its median lies near a
// ring), then on every peak with a shrinking tolerance; the geometry that
// explains the largest share of all peaks beyond chance is kept. A wrong
// pairing leaves the other arcs unexplained, and a few arcs × rings are
// cheap. When no untilted start explains the peaks, pairings are retried
// from tilted starts: those of the best distinct untilted geometries, and
// those whose distance puts the most arcs on rings by their radii about the
// arcs' common centre (untilted growths of a strongly tilted frame settle in
// wrong valleys, and rank the right pairing low); of the tilted starts only
// the best after two stages are grown on.
//
// Growths run side by side on the pool but are taken in the starts' order,
// and a search that stops early stops at the first start (in that order)
// that satisfies it: the outcome does not depend on the number of threads.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "calibration/massif.hpp"
#include "calibration/point.hpp"
#include "calibration/refinement.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// Peaks closer than this (pixels) may be linked into one arc: wider than the
// gaps between neighbouring peaks along a ring.
constexpr double kArcLinkPx = 24.0;

// Groups of peak indices linked along bright ridges, longest first (equal
// lengths in the order of their first peak), each ascending. Two peaks closer
// than link_px are linked when the image stays well above its background all
// along the segment between them: on one ring it does; across the dark gap
// between two rings, or a masked (NaN) gap, it does not.
std::vector<std::vector<std::size_t>> arcs_of(std::span<const Point> peaks, const ImageView& image,
                                              double link_px = kArcLinkPx);

// The link the arc route uses on a frame of rows × cols with n_peaks peaks:
// kArcLinkPx, or more where the peaks lie sparser along the rings (a frame
// large for the number of peaks picked): a few mean peak spacings, the
// square root of the frame's area per peak.
double arc_link_px(std::size_t rows, std::size_t cols, std::size_t n_peaks);

struct Circle {
  Point centre;
  double radius = 0.0;  // pixels
};

// Algebraic (Kåsa) circle fit; nothing for fewer than three points or a
// degenerate system.
std::optional<Circle> fit_circle(std::span<const Point> points);

// How well an arc's points fix its circle of curvature: a peak's error
// moves the radius by about itself over the arc's sagitta (the bulge of its
// middle over the chord between its ends, the span counted up to a half
// circle), and n points share it out: the sagitta (pixels) times √n.
double curvature_weight(std::span<const Point> arc, const Circle& circle);

// Median of `values` over each group [bounds[n], bounds[n + 1]) where `use`
// holds (every entry when `use` is empty): the mean of the two middle ones
// for an even count, +∞ for a group with none.
std::vector<double> group_medians(std::span<const double> values, std::span<const std::size_t> bounds,
                                  const std::vector<bool>& use = {});

struct ArcResult {
  poni::PoniParams poni;
  double share_explained = 0.0;
  double kappa = 0.0;  // share beyond chance (Explained::kappa), noise allowed for
  std::size_t n_arcs = 0;
};

// The geometry that explains the most peaks, grown from arc starts; nothing
// when no start explains kMinShareExplained of them and kMinKappa beyond
// chance. `image` has NaN at masked pixels; `peaks` are its peaks.
std::optional<ArcResult> calibrate_from_arcs(const ImageView& image, std::span<const Point> peaks,
                                             const std::vector<double>& d_spacings, double wavelength_m,
                                             double pixel1, double pixel2, const FixFlags& fixed);

}  // namespace velquist::calibration
