#pragma once
// Ring positions measured on a calibrant frame for a known geometry: per ring
// and azimuthal sector, where a profile fitted to the ring's core above the
// background of the band's flanks puts the ring. These sub-pixel positions,
// not the picked peaks, fix the final geometry of the one-call calibration.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "calibration/massif.hpp"
#include "calibration/point.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// Half-width (pixels, radially) of the band in which a ring's position is
// measured, and the azimuthal length (pixels) of one measuring sector.
constexpr double kBandPx = 4.0;
constexpr double kSectorPx = 4.0;
// Radial half-width (pixels) of a ring's core, weighed for its position; the
// rest of the band gives the background.
constexpr double kCorePx = 2.5;
// Sectors per ring: at least enough points for the fit on a small ring, at
// most few enough to keep the fit quick on a large one.
constexpr std::size_t kMinSectors = 36;
constexpr std::size_t kMaxSectors = 4096;
// A band with fewer pixels than this is not measured; a sector needs this
// many pixels and two flank pixels.
constexpr std::size_t kMinBandPixels = 20;
constexpr std::size_t kMinSectorPixels = 6;
// Width (σ, pixels radially) of the profile fitted to a sector's core, and
// the fit's Gauss–Newton steps. A width a little above the narrowest rings'
// is the best single choice: a profile narrower than the ring loses more
// than a wider one (a width of 1 beats the centroid for rings of σ 0.5 to
// 2.5 pixels).
constexpr double kProfilePx = 1.0;
constexpr int kProfileIterations = 4;
// A ring is there when its top stands this many standard deviations of the
// Poisson noise of the sector's background above it.
constexpr double kRingClearSigmas = 5.0;
// A ring wider than the core above (small pixels, a long distance, a broad
// peak) leaves part of its profile in the flanks that give the background,
// and each position comes out drawn towards where the geometry puts the
// ring. So each ring's width is first read from its profile over the whole
// ring (within kWidthWindowPx of it, or less where the next ring is nearer)
// and the measuring window scaled to it: the core reaches kCoreWidths of
// the ring's σ, the band kBandWidths, the profile fitted has its width;
// never below the fixed sizes above, which suit rings of σ up to a pixel.
constexpr double kWidthWindowPx = 12.0;
constexpr double kCoreWidths = 2.5;
constexpr double kBandWidths = 4.0;
// Bins (pixels) of the profile the width is read from, and how far (in
// standard deviations of a bin's Poisson noise) its top must stand above
// the background for the width to be read at all.
constexpr double kWidthBinPx = 0.25;
constexpr double kWidthClearSigmas = 10.0;

// A ring to measure: its calibrant index and its angle 2θ (radians).
struct RingAngle {
  std::size_t ring = 0;
  double tth = 0.0;
};

// Ring positions: one point (pixel coordinates, centres at integers) per
// measured sector, with its ring's index.
struct RingPoints {
  std::vector<Point> points;
  std::vector<std::size_t> ring;

  std::size_t size() const { return points.size(); }
};

// Isolated pixels far above every valid neighbour (a ring's brightest pixel
// has bright neighbours along the ring): value > 4 · max(neighbours, 1) + 20.
// `masked` (one flag per pixel, non-zero = excluded) pixels are never hot
// and are no neighbours. One flag per pixel.
std::vector<std::uint8_t> hot_pixels(const ImageView& image, std::span<const std::uint8_t> masked);

// The largest 2θ (radians) on a frame of this shape: on its outline, since 2θ
// has no maximum inside a flat detector (its only extremum is the minimum
// where the direct beam meets the plane). NaN when some outline point has no
// angle.
double largest_two_theta(const poni::PoniParams& g, std::size_t rows, std::size_t cols);

// The rings of `d_spacings` (Å, ring order) at the geometry's wavelength
// with 0 < 2θ < 90° and 2θ ≤ tth_max + margin (every one when tth_max is not
// finite), ascending in 2θ as the ring order has them.
std::vector<RingAngle> rings_up_to(const std::vector<double>& d_spacings, double wavelength_m, double tth_max,
                                   double margin_rad);

// The radial σ (pixels) of a ring from its profile about `offset` (pixels
// from the ring, one per pixel; NaN for pixels left out): the mean value
// per kWidthBinPx bin within `window_px`, the background the mean of the
// outer two pixels on both sides, σ from the full width at half the top's
// height above it. NaN when the top does not stand kWidthClearSigmas above
// the background or the profile does not fall to half height within the window.
double ring_width_px(std::span<const double> values, std::span<const double> offset, double window_px);

// Sub-pixel ring positions on `image` (row-major; masked pixels may hold
// anything) at geometry `g`, rings ascending in 2θ. Each ring's window is
// scaled to its width (ring_width_px). Per ring and sector the
// background is the mean of the band's flanks beyond the core; the ring's
// offset is fitted to the core (a Gaussian profile from the centroid) and
// the point is the core's centroid moved across the ring to that offset.
// Sectors touching masked pixels or the frame's edge (cut across the ring,
// only one flank would be weighed), with too few pixels or without a clear
// peak are skipped. Points come ring by ring, sectors in
// ascending χ. Deterministic: the same points for any thread count.
RingPoints measure_rings(const ImageView& image, std::span<const std::uint8_t> masked, const poni::PoniParams& g,
                         std::span<const RingAngle> rings);

// 2θ residual (radians) of each point at `g` against its ring angle.
std::vector<double> ring_residuals(const poni::PoniParams& g, std::span<const Point> points,
                                   std::span<const double> ring_tth);

}  // namespace velquist::calibration
