#pragma once
// Peak picking on calibrant images: sub-pixel intensity maxima, either
// image-wide or within the connected bright region ("massif") around a seed.
// Pixel centres lie at integer coordinates. NaN pixels are never foreground
// and never a peak; no NaN coordinate is ever returned.
#include <cstddef>
#include <optional>
#include <vector>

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
// n pixels; edges mirrored without repeating the edge pixel). NaN pixels do
// not take part: a window holding NaN is averaged over its other taps with
// renormalised weights.
std::vector<double> background_filter(const ImageView& image, double sigma);

// Hill climb from (r0, c0) (clamped into the image) to a local maximum by
// 4-neighbour steps, at most max_steps of them, then a parabolic sub-pixel
// offset (within ±0.5) when the pixel has all four neighbours.
Point climb_to_peak(const ImageView& image, std::size_t r0, std::size_t c0, std::size_t max_steps);

// Every above-background blob of the image, in row-major scan order; at most
// max(max_peaks, 1) peaks.
std::vector<Point> find_peaks_image(const ImageView& image, std::optional<double> valley_size,
                                    double threshold_factor, std::size_t max_peaks);

// The peaks of the 4-connected above-background region holding the seed
// pixel: the seed's own peak first, then the others in scan order, none
// closer than dedup_dist to an earlier one. Empty when the seed lies outside
// the image or on a background pixel.
std::vector<Point> find_peaks_massif(const ImageView& image, std::size_t seed_row,
                                     std::size_t seed_col, std::optional<double> valley_size,
                                     std::size_t max_peaks, double dedup_dist);

}  // namespace velquist::calibration
