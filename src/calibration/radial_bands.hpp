#pragma once
// Ring detection of the 'radial' auto-calibration route: around a common ring
// centre the peak distances cluster into narrow bands, one per ring; each
// band's peaks are fitted with an ellipse. Suited to near-perpendicular
// detectors, whose rings are nearly concentric circles.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.hpp"
#include "calibration/point.hpp"

namespace velquist::calibration {

struct RingDetection {
  std::vector<EllipseFit> ellipses;                      // by semi_major, smallest first
  std::vector<std::optional<std::size_t>> assignments;   // per peak
};

// Fixed settings of the band detection.
struct RadialBandSettings {
  double bin_width_px = 2.0;        // histogram of peak distances (never below 0.1)
  double smoothing_sigma_bins = 1.5;
  double min_peak_height = 8.0;     // smoothed count
  double band_half_width_px = 6.0;
  std::size_t min_points = 8;
  double max_axis_ratio = 1.2;
  double max_radius_px = 5000.0;
};

// Bands around a known centre. May return no ellipse.
RingDetection radial_bands(std::span<const Point> peaks, Point center,
                           const RadialBandSettings& settings = {});

// The whole detection: the ring centre (estimate_ring_center with its
// defaults, or sharpest_ring_centre when the rings are sharper about it),
// then the bands. Throws InvalidValue with the no-ellipses message
// when there is no centre or no band gives an ellipse.
RingDetection detect_rings_radial(std::span<const Point> peaks);

}  // namespace velquist::calibration
