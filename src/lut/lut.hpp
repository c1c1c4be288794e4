#pragma once
// Lookup tables in compressed-sparse-row form: one row per output bin, each
// entry a pixel index and a weight. Tables never hold mask or correction
// factors; those are applied by the kernels.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquist::lut {

// Pixel indices are 32-bit: detector images stay far below 4 G pixels, and
// halving the index width halves the memory traffic of every table pass. The
// builders refuse larger images.
using PixelIndex = std::uint32_t;

// The rows shared by one- and two-dimensional tables.
struct Csr {
  std::vector<std::uint64_t> row_ptr;  // n_rows + 1 offsets; row b = [row_ptr[b], row_ptr[b+1])
  std::vector<PixelIndex> col_idx;     // row-major pixel index (row · cols + column) of each entry
  std::vector<double> weights;         // one per entry; empty = every entry weighs 1
  // Per row, the sum of the row's weights before the per-row normalisation:
  // total piece area (pixel splitting), sub-pixel count (supersampled) or
  // entry count (counting). Sums of normalised rows from several tables are
  // merged by weighting each row with it. Rows whose sum was not positive were
  // left unnormalised and keep that sum here.
  std::vector<double> row_norm;

  std::size_t n_rows() const { return row_ptr.empty() ? 0 : row_ptr.size() - 1; }
  std::size_t n_entries() const { return col_idx.size(); }
  bool has_weights() const { return !weights.empty(); }
};

struct Lut1d : Csr {
  double radial_min = 0.0;   // lower edge of bin 0, in the table's radial unit
  double radial_step = 0.0;  // bin width

  std::size_t n_bins() const { return n_rows(); }
  // Centre of bin i: (i + 0.5) · radial_step + radial_min.
  std::vector<double> bin_centres() const;
};

// Row a·n_radial + r holds radial bin r of azimuthal bin a (azimuth-major).
struct Lut2d : Csr {
  std::uint64_t n_radial = 0;
  std::uint64_t n_azimuthal = 0;
  // The axes the builder binned on, so that a cake can carry its bin centres:
  // lower edge of bin 0 and bin width, radial in the table's unit, azimuthal
  // in radians.
  double radial_min = 0.0;
  double radial_step = 0.0;
  double azimuthal_min = 0.0;
  double azimuthal_step = 0.0;

  // Centres (i + 0.5) · step + min of the n_radial radial and the
  // n_azimuthal azimuthal bins, the same arithmetic as Lut1d::bin_centres.
  std::vector<double> radial_centres() const;
  std::vector<double> azimuthal_centres() const;
};

}  // namespace velquist::lut
