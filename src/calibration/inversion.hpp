#pragma once
// From identified ellipses to a starting geometry for the final refinement.
//
// For a detector perpendicular to the beam every ring is a circle of radius
// D·tan(2θ) around the PONI; for a tilted detector the ring of angle 2θ is an
// ellipse whose axis ratio and centre offset encode the tilt. Near-circular
// rings use the simple picture (distance from the minor axes, PONI at the
// mean centre, no tilt); clearly elliptical rings use the tilt-aware
// inversion of each ellipse and take the component-wise median.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

struct Bootstrap {
  poni::PoniParams start;  // rot3 = 0, pixel sizes and wavelength as given
  double distance = 0.0;   // the start's distance, metres
  double center1_m = 0.0;  // (mean ellipse centre + 0.5 px) × pixel size
  double center2_m = 0.0;
};

// Median ring axis ratio from which the tilt-aware estimates are used.
constexpr double kTiltAwareAxisRatio = 1.05;

// `ring_index` gives each ellipse's calibrant ring (or none). Nothing when no
// identified ellipse has a ring angle or none gives a distance estimate.
std::optional<Bootstrap> bootstrap_geometry(std::span<const EllipseFit> ellipses,
                                            std::span<const std::optional<std::size_t>> ring_index,
                                            const std::vector<double>& d_spacings,
                                            double wavelength_m, double pixel1, double pixel2);

// Every start the ellipses suggest, the one bootstrap_geometry picks first:
// the flat start, the tilt-aware median and that median mirrored through the
// mean ring centre. Empty where bootstrap_geometry gives nothing.
std::vector<Bootstrap> bootstrap_starts(std::span<const EllipseFit> ellipses,
                                        std::span<const std::optional<std::size_t>> ring_index,
                                        const std::vector<double>& d_spacings, double wavelength_m,
                                        double pixel1, double pixel2);

// The starts one ellipse gives when it is taken for the ring of angle tth
// (0 < tth < π/2): its tilt-aware inversion and the same mirrored through
// the ellipse centre, or, when the ellipse cannot be inverted, the flat
// start (PONI at its centre, distance from its minor axis, no tilt).
std::vector<Bootstrap> single_ellipse_starts(const EllipseFit& ellipse, double tth, double wavelength_m,
                                             double pixel1, double pixel2);

// Median; the mean of the two middle values for an even count. Non-empty input.
double median(std::vector<double> values);

}  // namespace velquist::calibration
