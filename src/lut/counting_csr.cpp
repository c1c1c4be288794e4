// Counting tables: every pixel goes, whole and with weight 1, to the bin that
// holds its centre. No weights are stored.
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "lut/builders.hpp"
#include "lut/detail/assembly.hpp"
#include "lut/detail/binning.hpp"
#include "lut/detail/estimate.hpp"

namespace velquist::lut {

namespace {

// Positions per block of the parallel map; each block covers 16384 consecutive positions.
constexpr std::size_t kGrain = std::size_t{1} << 14;

// The bin of every position, by a parallel map (each value depends on its own
// position only, so the partition does not matter).
template <class BinOf>
std::vector<std::uint32_t> bins_of(std::size_t n, BinOf&& bin_of) {
  // Every slot is written once, by the block that owns its index, so the workers need no locking
  // and the result is the same for any thread count.
  std::vector<std::uint32_t> bins(n);
  core::parallel_for_blocks(n, kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) bins[i] = bin_of(i);
  });
  return bins;
}

// Every pixel is one entry; refused before anything is allocated when the
// rows alone (a huge bin count) cannot fit.
void check_counting_fits(std::size_t pixels, std::size_t n_table_rows) {
  // The estimate is 16 bytes per pixel plus 64 per row, saturating; for example, 1000000 pixels
  // into 1000 rows gives 16064000 bytes.
  detail::check_table_fits(pixels, detail::counting_table_bytes(pixels, n_table_rows));
}

}  // namespace

Lut1d build_counting_from_positions(std::span<const double> positions, std::size_t n_bins,
                                    std::optional<RadialRange> radial_range) {
  // All checks run before any allocation, so a refused build allocates nothing.
  detail::check_bins(n_bins);
  if (positions.empty()) throw InvalidValue("cannot build a lookup table for an image without pixels");
  if (positions.size() > std::numeric_limits<PixelIndex>::max()) {
    throw InvalidValue("image too large for a lookup table: more than 4294967295 pixels");
  }
  check_counting_fits(positions.size(), n_bins);
  if (radial_range) {
    Lut1d lut;
    // Over a range, the axis runs from lo to hi widened by 10ε; range_bin gives kNoBin to a
    // position outside it, and assemble_counting leaves that pixel out of every row.
    const detail::RangeAxis ax = detail::range_axis(*radial_range, n_bins);
    lut.radial_min = ax.lo;
    lut.radial_step = ax.step;
    const auto bins = bins_of(positions.size(), [&](std::size_t i) {
      return detail::range_bin(positions[i], ax.lo, ax.step, n_bins);
    });
    detail::assemble_counting(bins, n_bins, lut);
    return lut;
  }
  // Without a range, the axis spans the positions' min to max widened by 10ε, so the maximum falls
  // inside the last bin; for example, min 0, max 1 and 4 bins give step (1 + 10ε)/4, and 1 maps to
  // bin 3, not 4.
  const histogram::Extent mm = histogram::extent(positions.data(), positions.size());
  Lut1d lut;
  lut.radial_min = mm.min;
  lut.radial_step = (mm.max + detail::kTenEps - mm.min) / static_cast<double>(n_bins);
  const auto bins = bins_of(positions.size(), [&](std::size_t i) {
    return static_cast<std::uint32_t>(
        detail::clamped_bin(positions[i], lut.radial_min, lut.radial_step, n_bins));
  });
  detail::assemble_counting(bins, n_bins, lut);
  return lut;
}

Lut1d build_counting_1d(const PixelGeometry& geo, std::size_t n_bins,
                        std::optional<RadialRange> radial_range) {
  detail::check_geometry(geo, false);
  // The 1-D table reads only the radial array, so χ is not required.
  return build_counting_from_positions(geo.radial, n_bins, radial_range);
}

Lut2d build_counting_2d(const PixelGeometry& geo, std::size_t n_radial, std::size_t n_azimuthal,
                        std::optional<AzimuthalAxis> azimuthal, std::optional<RadialRange> radial_range) {
  detail::check_geometry(geo, true);
  detail::check_bins_2d(n_radial, n_azimuthal);
  if (azimuthal) detail::check_azimuthal_step(*azimuthal);
  const std::size_t n = geo.radial.size();
  check_counting_fits(n, n_radial * n_azimuthal);
  const detail::RangeAxis radial_axis = detail::radial_axis(radial_range, geo.radial, n_radial);
  const double r0 = radial_axis.lo;
  const double dr = radial_axis.step;
  // Over a range a centre outside it belongs to no cell; without one the
  // axis holds every centre.
  auto radial_bin = [&](std::size_t p) -> std::uint64_t {
    return radial_range ? detail::range_bin(geo.radial[p], r0, dr, n_radial)
                        : detail::clamped_bin(geo.radial[p], r0, dr, n_radial);
  };
  Lut2d lut;
  lut.n_radial = n_radial;
  lut.n_azimuthal = n_azimuthal;
  lut.radial_min = r0;
  lut.radial_step = dr;
  std::vector<std::uint32_t> bins;
  if (azimuthal) {
    // The edge of bin 0 sits half a step below its centre; for example, first_centre 0 and step
    // 0.1 give a0 = −0.05.
    const double a0 = azimuthal->first_centre - 0.5 * azimuthal->step;
    const double da = azimuthal->step;
    lut.azimuthal_min = a0;
    lut.azimuthal_step = da;
    bins = bins_of(n, [&](std::size_t p) {
      const std::uint32_t a = detail::explicit_azimuthal_bin(geo.chi[p], a0, da, n_azimuthal);
      const std::uint64_t r = radial_bin(p);
      // A pixel outside either axis belongs to no cell.
      if (a == detail::kNoBin || r == detail::kNoBin) return detail::kNoBin;
      // Cells are numbered radial-fastest; for example, n_radial 100, r 5 and a 2 give 205.
      return static_cast<std::uint32_t>(r + n_radial * a);
    });
  } else {
    const histogram::Extent amm = histogram::extent(geo.chi.data(), n);
    const double a0 = amm.min;
    const double da = (amm.max + detail::kTenEps - a0) / static_cast<double>(n_azimuthal);
    lut.azimuthal_min = a0;
    lut.azimuthal_step = da;
    bins = bins_of(n, [&](std::size_t p) {
      const std::uint64_t r = radial_bin(p);
      if (r == detail::kNoBin) return detail::kNoBin;
      // The modulo folds any index of n_azimuthal or more back onto the axis, so every pixel with
      // a radial bin gets an azimuthal one.
      const std::uint64_t a = detail::saturating_index((geo.chi[p] - a0) / da) % n_azimuthal;
      return static_cast<std::uint32_t>(r + n_radial * a);
    });
  }
  // Each row lists its pixels in increasing order, and row_norm holds its count.
  detail::assemble_counting(bins, n_radial * n_azimuthal, lut);
  return lut;
}

}  // namespace velquist::lut
