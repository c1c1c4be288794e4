#include "lut/detail/estimate.hpp"

#include <string>

#include "core/error.hpp"

namespace velquist::lut::detail {

namespace {
// Per entry: its piece (16, with up to as much again of the pieces' vector
// growth) next to the finished entry (12) during the scatter; entry 12 +
// pixel-ordered copy 16 while the table is prepared. The larger, as met on
// average.
constexpr std::uint64_t kWeightedEntryBytes = 40;
// Per pixel of a counting table: its bin (4) and its entry (4), then the
// entry and its pixel-ordered copy (4 + 4 + row 4).
constexpr std::uint64_t kCountingEntryBytes = 16;
// Per row: offsets, weight sums, a chunk cursor, and the per-row norms and
// results of applying the table.
constexpr std::uint64_t kRowBytes = 64;
// The per-chunk row counts of the scatter, at most this much beyond one
// cursor per row.
constexpr std::uint64_t kChunkCountBytes = std::uint64_t{32} << 20;
}  // namespace

std::uint64_t weighted_table_bytes(std::uint64_t pieces, std::uint64_t n_rows) {
  return core::saturating_add(
      core::saturating_add(core::saturating_mul(pieces, kWeightedEntryBytes), core::saturating_mul(n_rows, kRowBytes)),
      kChunkCountBytes);
}

std::uint64_t counting_table_bytes(std::uint64_t pixels, std::uint64_t n_rows) {
  return core::saturating_add(core::saturating_mul(pixels, kCountingEntryBytes),
                              core::saturating_mul(n_rows, kRowBytes));
}

void check_table_fits(std::uint64_t entries, std::uint64_t bytes) {
  const std::uint64_t available = core::available_memory_bytes();
  if (bytes <= available) return;
  throw InvalidValue("lookup table too large: an estimated " + std::to_string(entries) + " entries need about " +
                     core::format_bytes(bytes) + ", more than the " + core::format_bytes(available) +
                     " of memory available");
}

}  // namespace velquist::lut::detail
