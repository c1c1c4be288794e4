#pragma once
// Lookup tables in compressed-sparse-row form: one row per output bin, each
// entry a pixel index and a weight. Tables never hold mask or correction
// factors; those are applied by the kernels.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquist::lut {

struct Lut1d {
  std::vector<std::uint64_t> row_ptr;  // n + 1 offsets; row b = [row_ptr[b], row_ptr[b+1])
  std::vector<std::uint64_t> col_idx;  // row-major pixel index of each entry
  std::vector<double> weights;         // one per entry; empty = every entry weighs 1
  double radial_min = 0.0;             // lower edge of bin 0, in the table's radial unit
  double radial_step = 0.0;            // bin width

  std::size_t n_bins() const { return row_ptr.empty() ? 0 : row_ptr.size() - 1; }
  // Centre of bin i: radial_min + (i + 0.5) · radial_step.
  std::vector<double> bin_centres() const;
};

struct Lut2d {
  std::vector<std::uint64_t> row_ptr;  // n_radial·n_azimuthal + 1; row a·n_radial + r
  std::vector<std::uint64_t> col_idx;
  std::vector<double> weights;
  std::uint64_t n_radial = 0;
  std::uint64_t n_azimuthal = 0;
};

}  // namespace velquist::lut
