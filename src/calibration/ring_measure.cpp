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

RingPoints measure_rings(const ImageView& image, std::span<const std::uint8_t> masked, const poni::PoniParams& g,
                         std::span<const RingAngle> rings) {
  check_mask(image, masked);
  RingPoints out;
  const std::size_t rows = image.rows, cols = image.cols, n_rings = rings.size();
  if (n_rings == 0 || rows == 0 || cols == 0) return out;
  std::vector<double> tth(rows * cols), chi(rows * cols);
  geometry::pixel_centre_values(g, rows, cols, tth.data(), chi.data(), nullptr);

  const double pixel = std::sqrt(g.pixel1 * g.pixel2);
  std::vector<double> half(n_rings), lo(n_rings), hi(n_rings);
  for (std::size_t k = 0; k < n_rings; ++k) {
    half[k] = radial_tolerance(kBandPx, pixel, g.distance, rings[k].tth);
    lo[k] = rings[k].tth - half[k];
    hi[k] = rings[k].tth + half[k];
  }
  // The pixels of each ring's band [lo, hi), in pixel order. Bands may
  // overlap (close rings at long distance): a pixel then belongs to both.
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
  std::vector<double> sw, s1, s2;
  std::vector<std::size_t> sector_of;
  for (std::size_t k = 0; k < n_rings; ++k) {
    const std::vector<std::uint32_t>& sel = band[k];
    if (sel.size() < kMinBandPixels) continue;
    const double target = rings[k].tth;
    const double radius_px = g.distance * std::tan(target) / pixel;
    const double wanted = 2.0 * std::numbers::pi * radius_px / kSectorPx;
    const std::size_t n_sectors = static_cast<std::size_t>(
        std::clamp(wanted, static_cast<double>(kMinSectors), static_cast<double>(kMaxSectors)));
    // Offsets from the ring in pixels: the band's half-width is kBandPx.
    const double to_px = kBandPx / half[k];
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
      if (std::fabs(tth[i] - target) * to_px > kCorePx) ++acc.n_flank, acc.flank_sum += v;
    }
    // Second pass: the core's weights above the flanks' mean.
    sw.assign(n_sectors, 0.0), s1.assign(n_sectors, 0.0), s2.assign(n_sectors, 0.0);
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const std::size_t s = sector_of[j];
      const SectorSums& acc = sums[s];
      if (acc.n_bad > 0) continue;  // the sector is dropped anyway
      const std::size_t i = sel[j];
      if (std::fabs(tth[i] - target) * to_px > kCorePx) continue;
      const double bg = acc.flank_sum / static_cast<double>(std::max<std::size_t>(acc.n_flank, 1));
      const double w = std::max(image.data[i] - bg, 0.0);
      sw[s] += w;
      s1[s] += w * static_cast<double>(i / cols);
      s2[s] += w * static_cast<double>(i % cols);
    }
    for (std::size_t s = 0; s < n_sectors; ++s) {
      const SectorSums& acc = sums[s];
      if (acc.count < kMinSectorPixels || acc.n_bad > 0 || acc.n_flank < 2 || !(sw[s] > 0.0)) continue;
      const double bg = acc.flank_sum / static_cast<double>(acc.n_flank);
      if (!(acc.vmax - bg > kRingClearSigmas * std::sqrt(std::max(bg, 1.0)))) continue;
      out.points.push_back({s1[s] / sw[s], s2[s] / sw[s]});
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
