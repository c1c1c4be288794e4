#include "calibration/ring_measure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "calibration/calibrant.hpp"
#include "calibration/consensus.hpp"
#include "core/error.hpp"
#include "geometry/geometry.hpp"

namespace velquist::calibration {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void check_mask(const ImageView& image, std::span<const std::uint8_t> masked) {
  if (masked.size() != image.rows * image.cols) {
    throw InvalidValue("mask shape does not match the image shape");
  }
}

// Per-sector sums of one ring's band.
struct SectorSums {
  std::size_t count = 0;
  std::size_t n_bad = 0;
  std::size_t n_flank = 0;
  double flank_sum = 0.0;
  double vmax = -kInf;
};

// The ring's radial offset (pixels, from the ring's angle) in one sector: a
// least-squares fit of a Gaussian profile of width `width_px` and free
// height to the core's values above the background, from the centroid's
// offset `start`. A centroid of a few pixel centres samples a narrow ring
// unevenly, which leaves it some hundredths of a pixel off even without
// noise; the fit weighs each pixel by where it lies. Where the fit fails
// (too little signal, a step out of the core) the centroid's offset stands.
double profile_offset(const ImageView& image, const std::vector<double>& tth, std::span<const std::uint32_t> px,
                      double target, double to_px, double bg, double start, double width_px, double core_px) {
  const double inv_s2 = 1.0 / (width_px * width_px);
  double t = start, a = 0.0;
  for (const std::uint32_t i : px) a = std::max(a, image.data[i] - bg);
  if (!(a > 0.0)) return start;
  for (int iter = 0; iter < kProfileIterations; ++iter) {
    // Normal equations of the residuals v − a·G(x − t) in (a, t).
    double aa = 0.0, at = 0.0, tt = 0.0, ra = 0.0, rt = 0.0;
    for (const std::uint32_t i : px) {
      const double x = (tth[i] - target) * to_px, u = x - t;
      const double gauss = std::exp(-0.5 * u * u * inv_s2);
      const double ja = gauss, jt = a * gauss * u * inv_s2;
      const double r = image.data[i] - bg - a * gauss;
      aa += ja * ja, at += ja * jt, tt += jt * jt, ra += ja * r, rt += jt * r;
    }
    const double det = aa * tt - at * at;
    if (!(det > 0.0)) return start;
    a += (tt * ra - at * rt) / det;
    t += (aa * rt - at * ra) / det;
    if (!(a > 0.0) || !(std::fabs(t) <= core_px)) return start;
  }
  return t;
}

// Moves each point along the gradient of 2θ onto its wanted angle: over a
// fraction of a pixel 2θ is linear, and one step lands within rounding.
void onto_two_theta(const poni::PoniParams& g, std::vector<Point>& points, const std::vector<double>& wanted) {
  constexpr double h = 1e-3;  // pixels: far above rounding, far below curvature
  const std::size_t n = points.size();
  std::vector<double> f1(3 * n), f2(3 * n), tth(3 * n), chi(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // positions_at takes pixel corners: a pixel's centre is half a pixel in.
    const double c1 = points[i].d1 + 0.5, c2 = points[i].d2 + 0.5;
    f1[3 * i] = c1, f2[3 * i] = c2;
    f1[3 * i + 1] = c1 + h, f2[3 * i + 1] = c2;
    f1[3 * i + 2] = c1, f2[3 * i + 2] = c2 + h;
  }
  geometry::positions_at(g, f1.data(), f2.data(), 3 * n, tth.data(), chi.data());
  for (std::size_t i = 0; i < n; ++i) {
    const double g1 = (tth[3 * i + 1] - tth[3 * i]) / h, g2 = (tth[3 * i + 2] - tth[3 * i]) / h;
    const double norm2 = g1 * g1 + g2 * g2;
    if (!(norm2 > 0.0) || !std::isfinite(wanted[i] - tth[3 * i])) continue;
    const double step = (wanted[i] - tth[3 * i]) / norm2;
    points[i].d1 += step * g1;
    points[i].d2 += step * g2;
  }
}

}  // namespace

std::vector<std::uint8_t> hot_pixels(const ImageView& image, std::span<const std::uint8_t> masked) {
  check_mask(image, masked);
  const std::size_t rows = image.rows, cols = image.cols;
  std::vector<std::uint8_t> hot(rows * cols, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = r * cols + c;
      if (masked[i]) continue;
      double neigh = -kInf;
      for (std::size_t rr = (r == 0 ? 0 : r - 1); rr <= std::min(r + 1, rows - 1); ++rr) {
        for (std::size_t cc = (c == 0 ? 0 : c - 1); cc <= std::min(c + 1, cols - 1); ++cc) {
          const std::size_t j = rr * cols + cc;
          if (j != i && !masked[j]) neigh = std::max(neigh, image.data[j]);
        }
      }
      hot[i] = image.data[i] > 4.0 * std::max(neigh, 1.0) + 20.0 ? 1 : 0;
    }
  }
  return hot;
}

double largest_two_theta(const poni::PoniParams& g, std::size_t rows, std::size_t cols) {
  // Every pixel corner on the four sides.
  std::vector<double> f1, f2;
  f1.reserve(2 * (rows + cols + 2));
  f2.reserve(2 * (rows + cols + 2));
  for (std::size_t r = 0; r <= rows; ++r) {
    f1.push_back(static_cast<double>(r)), f2.push_back(0.0);
    f1.push_back(static_cast<double>(r)), f2.push_back(static_cast<double>(cols));
  }
  for (std::size_t c = 0; c <= cols; ++c) {
    f1.push_back(0.0), f2.push_back(static_cast<double>(c));
    f1.push_back(static_cast<double>(rows)), f2.push_back(static_cast<double>(c));
  }
  std::vector<double> tth(f1.size()), chi(f1.size());
  geometry::positions_at(g, f1.data(), f2.data(), f1.size(), tth.data(), chi.data());
  double out = -kInf;
  for (const double t : tth) {
    if (std::isnan(t)) return t;
    out = std::max(out, t);
  }
  return out;
}

std::vector<RingAngle> rings_up_to(const std::vector<double>& d_spacings, double wavelength_m, double tth_max,
                                   double margin_rad) {
  const double limit = std::isfinite(tth_max) ? tth_max + margin_rad : kInf;
  std::vector<RingAngle> out;
  for (std::size_t k = 0; k < d_spacings.size(); ++k) {
    const std::optional<double> a = ring_two_theta(wavelength_m, d_spacings[k]);
    if (a && *a > 0.0 && *a < std::numbers::pi / 2 && *a <= limit) out.push_back({k, *a});
  }
  return out;
}

double ring_width_px(std::span<const double> values, std::span<const double> offset, double window_px) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kOuterPx = 2.0;
  if (!(window_px > kOuterPx)) return kNaN;
  const std::size_t half_bins = static_cast<std::size_t>(std::floor(window_px / kWidthBinPx));
  const std::size_t n_bins = 2 * half_bins;
  std::vector<double> sum(n_bins, 0.0);
  std::vector<std::size_t> count(n_bins, 0);
  double outer_sum = 0.0;
  std::size_t outer_n = 0;
  const double lo = -static_cast<double>(half_bins) * kWidthBinPx;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = offset[i];
    if (!(std::fabs(x) < window_px) || !std::isfinite(values[i])) continue;
    const double b = std::floor((x - lo) / kWidthBinPx);
    if (!(b >= 0.0) || b >= static_cast<double>(n_bins)) continue;
    const auto k = static_cast<std::size_t>(b);
    sum[k] += values[i], ++count[k];
    if (std::fabs(x) >= window_px - kOuterPx) outer_sum += values[i], ++outer_n;
  }
  if (outer_n == 0) return kNaN;
  const double bg = outer_sum / static_cast<double>(outer_n);
  std::size_t top = n_bins;
  for (std::size_t k = 0; k < n_bins; ++k) {
    if (count[k] > 0 && (top == n_bins || sum[k] / static_cast<double>(count[k]) >
                                              sum[top] / static_cast<double>(count[top]))) {
      top = k;
    }
  }
  if (top == n_bins) return kNaN;
  const double height = sum[top] / static_cast<double>(count[top]) - bg;
  const double noise = std::sqrt(std::max(bg, 1.0) / static_cast<double>(count[top]));
  if (!(height > kWidthClearSigmas * noise)) return kNaN;
  const double half_level = bg + 0.5 * height;
  // From the top outwards to the first bin below half height, the crossing
  // interpolated between it and the last bin above (bins without pixels
  // are passed over).
  const auto crossing = [&](int dir) {
    double last_x = (static_cast<double>(top) + 0.5) * kWidthBinPx + lo;
    double last_v = sum[top] / static_cast<double>(count[top]);
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(top) + dir; k >= 0 && k < static_cast<std::ptrdiff_t>(n_bins);
         k += dir) {
      const auto u = static_cast<std::size_t>(k);
      if (count[u] == 0) continue;
      const double x = (static_cast<double>(u) + 0.5) * kWidthBinPx + lo;
      const double v = sum[u] / static_cast<double>(count[u]);
      if (v < half_level) return last_x + (x - last_x) * (last_v - half_level) / (last_v - v);
      last_x = x, last_v = v;
    }
    return kNaN;
  };
  const double fwhm = crossing(1) - crossing(-1);
  // FWHM of a Gaussian: 2 √(2 ln 2) σ.
  return fwhm / 2.3548200450309493;
}

RingPoints measure_rings(const ImageView& image, std::span<const std::uint8_t> masked, const poni::PoniParams& g,
                         std::span<const RingAngle> rings) {
  check_mask(image, masked);
  RingPoints out;
  const std::size_t rows = image.rows, cols = image.cols, n_rings = rings.size();
  if (n_rings == 0 || rows == 0 || cols == 0) return out;
  std::vector<double> tth(rows * cols), chi(rows * cols);
  geometry::pixel_centre_values(g, rows, cols, tth.data(), chi.data(), nullptr);

  const double pixel = std::sqrt(g.pixel1 * g.pixel2);
  // Pixels within kWidthWindowPx of each ring, from which its width is read
  // and its measuring band then taken.
  std::vector<double> half(n_rings), lo(n_rings), hi(n_rings);
  for (std::size_t k = 0; k < n_rings; ++k) {
    half[k] = radial_tolerance(kWidthWindowPx, pixel, g.distance, rings[k].tth);
    lo[k] = rings[k].tth - half[k];
    hi[k] = rings[k].tth + half[k];
  }
  // The pixels of each ring's window [lo, hi), in pixel order. Windows may
  // overlap (close rings): a pixel then belongs to both.
  // The bands' lower and upper edges both ascend with the rings, so the
  // rings holding a pixel are the last starting at or below it and those
  // before it whose band still reaches past it.
  std::vector<std::vector<std::uint32_t>> band(n_rings);
  for (std::size_t i = 0; i < rows * cols; ++i) {
    const double t = tth[i];
    const auto above = std::upper_bound(lo.begin(), lo.end(), t);  // NaN: none at or below
    for (std::size_t k = static_cast<std::size_t>(above - lo.begin()); k-- > 0;) {
      if (!(t < hi[k])) break;
      band[k].push_back(static_cast<std::uint32_t>(i));
    }
  }

  std::vector<SectorSums> sums;
  std::vector<double> sw, s1, s2, sx, wanted_tth, values, offsets;
  std::vector<std::size_t> sector_of, core_count, fill;
  std::vector<std::uint32_t> core_pixels, sel;
  std::vector<Point> centroids;
  for (std::size_t k = 0; k < n_rings; ++k) {
    const double target = rings[k].tth;
    // Offsets from the ring in pixels: the window's half-width is kWidthWindowPx.
    const double to_px = kWidthWindowPx / half[k];
    // The width is read no farther out than halfway to the neighbouring
    // rings, whose own profiles would stand in for the background.
    double window_px = kWidthWindowPx;
    if (k > 0) window_px = std::min(window_px, 0.5 * (target - rings[k - 1].tth) * to_px);
    if (k + 1 < n_rings) window_px = std::min(window_px, 0.5 * (rings[k + 1].tth - target) * to_px);
    values.clear(), offsets.clear();
    for (const std::uint32_t i : band[k]) {
      if (masked[i]) continue;
      values.push_back(image.data[i]);
      offsets.push_back((tth[i] - target) * to_px);
    }
    const double width = ring_width_px(values, offsets, window_px);
    const double sigma = std::isfinite(width) ? width : 0.0;
    // The band stops halfway to a neighbouring ring, and keeps flanks as
    // wide as the fixed sizes leave them.
    const double band_px = std::max(kBandPx, std::min(kBandWidths * sigma, window_px));
    const double core_px = std::max(kCorePx, std::min(kCoreWidths * sigma, band_px - (kBandPx - kCorePx)));
    const double profile_px = std::max(kProfilePx, sigma);
    sel.clear();
    for (const std::uint32_t i : band[k]) {
      if (std::fabs(tth[i] - target) * to_px < band_px) sel.push_back(i);
    }
    if (sel.size() < kMinBandPixels) continue;
    const double radius_px = g.distance * std::tan(target) / pixel;
    const double wanted = 2.0 * std::numbers::pi * radius_px / kSectorPx;
    const std::size_t n_sectors = static_cast<std::size_t>(
        std::clamp(wanted, static_cast<double>(kMinSectors), static_cast<double>(kMaxSectors)));
    sums.assign(n_sectors, SectorSums{});
    sector_of.resize(sel.size());
    // First pass: per sector the pixel count, masked or edge pixels, the
    // flanks' sum and the largest value.
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const std::size_t i = sel[j];
      const double turns = (chi[i] + std::numbers::pi) / (2.0 * std::numbers::pi) * static_cast<double>(n_sectors);
      const std::size_t s = static_cast<std::size_t>(std::floor(turns)) % n_sectors;
      sector_of[j] = s;
      SectorSums& acc = sums[s];
      ++acc.count;
      const std::size_t r = i / cols, c = i % cols;
      const bool bad = masked[i] || r == 0 || r == rows - 1 || c == 0 || c == cols - 1;
      if (bad) {
        ++acc.n_bad;
        continue;
      }
      const double v = image.data[i];
      acc.vmax = std::max(acc.vmax, v);
      if (std::fabs(tth[i] - target) * to_px > core_px) ++acc.n_flank, acc.flank_sum += v;
    }
    // Second pass: the core's weights above the flanks' mean.
    sw.assign(n_sectors, 0.0), s1.assign(n_sectors, 0.0), s2.assign(n_sectors, 0.0), sx.assign(n_sectors, 0.0);
    core_count.assign(n_sectors + 1, 0);
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const std::size_t s = sector_of[j];
      const SectorSums& acc = sums[s];
      if (acc.n_bad > 0) continue;  // the sector is dropped anyway
      const std::size_t i = sel[j];
      const double x = (tth[i] - target) * to_px;
      if (std::fabs(x) > core_px) continue;
      const double bg = acc.flank_sum / static_cast<double>(std::max<std::size_t>(acc.n_flank, 1));
      const double w = std::max(image.data[i] - bg, 0.0);
      sw[s] += w;
      s1[s] += w * static_cast<double>(i / cols);
      s2[s] += w * static_cast<double>(i % cols);
      sx[s] += w * x;
      ++core_count[s + 1];
    }
    // Each sector's core pixels, in pixel order, for the profile fit.
    for (std::size_t s = 0; s < n_sectors; ++s) core_count[s + 1] += core_count[s];
    core_pixels.resize(core_count[n_sectors]);
    fill = core_count;
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const std::size_t s = sector_of[j], i = sel[j];
      if (sums[s].n_bad > 0 || std::fabs(tth[i] - target) * to_px > core_px) continue;
      core_pixels[fill[s]++] = static_cast<std::uint32_t>(i);
    }
    centroids.clear(), wanted_tth.clear();
    for (std::size_t s = 0; s < n_sectors; ++s) {
      const SectorSums& acc = sums[s];
      if (acc.count < kMinSectorPixels || acc.n_bad > 0 || acc.n_flank < 2 || !(sw[s] > 0.0)) continue;
      const double bg = acc.flank_sum / static_cast<double>(acc.n_flank);
      if (!(acc.vmax - bg > kRingClearSigmas * std::sqrt(std::max(bg, 1.0)))) continue;
      centroids.push_back({s1[s] / sw[s], s2[s] / sw[s]});
      const std::span<const std::uint32_t> px(core_pixels.data() + core_count[s], core_count[s + 1] - core_count[s]);
      const double offset_px = profile_offset(image, tth, px, target, to_px, bg, sx[s] / sw[s], profile_px, core_px);
      wanted_tth.push_back(target + offset_px / to_px);
    }
    onto_two_theta(g, centroids, wanted_tth);
    for (const Point& p : centroids) {
      out.points.push_back(p);
      out.ring.push_back(rings[k].ring);
    }
  }
  return out;
}

std::vector<double> ring_residuals(const poni::PoniParams& g, std::span<const Point> points,
                                   std::span<const double> ring_tth) {
  // positions_at takes pixel corners: a pixel's centre is half a pixel in.
  const std::size_t n = points.size();
  std::vector<double> f1(n), f2(n), tth(n), chi(n);
  for (std::size_t i = 0; i < n; ++i) f1[i] = points[i].d1 + 0.5, f2[i] = points[i].d2 + 0.5;
  geometry::positions_at(g, f1.data(), f2.data(), n, tth.data(), chi.data());
  for (std::size_t i = 0; i < n; ++i) tth[i] -= ring_tth[i];
  return tth;
}

}  // namespace velquist::calibration
