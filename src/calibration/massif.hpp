#pragma once
// Peak picking on calibrant images: sub-pixel intensity maxima, either
// image-wide or within the connected bright region ("massif") around a seed.
// Pixel centres lie at integer coordinates. NaN pixels are never foreground
// and never a peak; no NaN coordinate is ever returned.
#include <cstddef>
#include <optional>
#include <vector>

#include "calibration/detail/smoothing.hpp"
#include "calibration/point.hpp"

namespace velquist::calibration {

// A read-only row-major image: element (r, c) is data[r * cols + c].
struct ImageView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  double at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// Gaussian σ used when the caller gives none: max(5, max(rows, cols) / 50).
double default_valley_size(std::size_t rows, std::size_t cols);

// The σ to use: the given one, or the default. Throws InvalidValue
// "valley_size must be positive" for zero, negative, infinite or NaN.
double resolve_valley_size(std::optional<double> valley_size, std::size_t rows, std::size_t cols);

// Separable Gaussian smoothing (radius ceil(4σ), at most n − 1 on a line of
// n pixels; edges mirrored without repeating the edge pixel). NaN and
// infinite pixels do not take part: a window holding one is averaged over its
// other taps with renormalised weights.
std::vector<double> background_filter(const ImageView& image, double sigma);

// The same with the inner loops built for `isa` (which this CPU must
// support); background_filter uses the widest the CPU has. Bit for bit the
// same result whichever runs.
std::vector<double> background_filter_using(const ImageView& image, double sigma, detail::Isa isa);

// Hill climb from (r0, c0) (clamped into the image) to a local maximum by
// 4-neighbour steps, at most max_steps of them, then a parabolic sub-pixel
// offset (within ±0.5) when the pixel has all four neighbours.
Point climb_to_peak(const ImageView& image, std::size_t r0, std::size_t c0, std::size_t max_steps);

// Centre and spread of the background-subtracted image that the peak
// threshold is set from: mean and population standard deviation of the
// finite values after iterated 3σ clipping, so that a few hot pixels, inf or
// NaN and the rings' own bright tail do not inflate it.
struct ResidualStats {
  double centre = 0.0;
  double spread = 0.0;
};
ResidualStats robust_residual_stats(const std::vector<double>& residual);

// At most `cap` peaks, evenly spaced along the list (which is in scan order,
// so every part of the image keeps its share); all of them when they fit.
std::vector<Point> spread_under_cap(std::vector<Point> peaks, std::size_t cap);

// Every above-background blob of the image, in row-major scan order; at most
// max(max_peaks, 1) peaks, spread evenly over the image when there are more.
std::vector<Point> find_peaks_image(const ImageView& image, std::optional<double> valley_size,
                                    double threshold_factor, std::size_t max_peaks);

// Peaks standing clear of the counting noise of their own background: a
// pixel is a candidate when it is a local maximum of its finite 3 × 3
// neighbours (NaN pixels, masked ones, are missing, neither neighbour nor
// peak) and its residual over the background exceeds n_sigma · σ, with
// σ² = gain · background the Poisson variance of the local background. The
// gain (1 for counts) is fitted from the median of |residual| / √background
// over the image, so scaled or converted images work as counts do; where the
// background is not positive the image-wide robust spread stands in. A threshold from one image-wide
// spread picks many noise peaks where the background is high and loses faint
// rings where it is low. Scan order; at most max(max_peaks, 1) peaks, spread
// evenly over the image when there are more.
std::vector<Point> find_peaks_poisson(const ImageView& image, std::optional<double> valley_size,
                                      double n_sigma, std::size_t max_peaks);

// The peaks of the 4-connected above-background region holding the seed
// pixel: the seed's own peak first, then the others in scan order, none
// closer than dedup_dist to an earlier one. Empty when the seed lies outside
// the image or on a background pixel.
std::vector<Point> find_peaks_massif(const ImageView& image, std::size_t seed_row,
                                     std::size_t seed_col, std::optional<double> valley_size,
                                     std::size_t max_peaks, double dedup_dist);

}  // namespace velquist::calibration
