/*
 * Fills the integrator's two table slots on demand. get_or_build looks the key up in its slot
 * first. On a miss it builds inside the geometry read section, from a PixelGeometry that borrows
 * the state's radial array and a χ array computed only for builders that read one. The key's
 * bit-stored ranges are turned back into doubles, and the method kind picks the builder. The
 * slot's store then decides which table the caller receives.
 */
#include "integration/cache.hpp"

#include "core/memory.hpp"

#include <bit>
#include <type_traits>
#include <vector>

#include "geometry/geometry.hpp"
#include "integration/integrator_core.hpp"
#include "lut/builders.hpp"

namespace velquist::integration {

lut::PixelGeometry pixel_geometry(const GeometryState& state, const poni::PoniParams& poni, RadialUnit unit,
                                  std::span<const double> chi) {
  lut::PixelGeometry g;
  g.poni = poni;
  g.unit = unit;
  g.rows = state.rows;
  g.cols = state.cols;
  g.radial = state.radial;
  g.chi = chi;
  return g;
}

// Returns true for the Histogram kind in two dimensions as well; only pixel splitting or a
// one-dimensional table gets an empty χ.
bool builder_needs_chi(MethodKind kind, bool two_dimensional) {
  return two_dimensional && kind != MethodKind::PixelSplit;
}

namespace {

// std::bit_cast restores exactly the doubles that KeyRange::of stored, so a −0.0 or NaN end
// reaches the builder unchanged.
std::optional<lut::RadialRange> radial_range_of(const std::optional<KeyRange>& range) {
  if (!range) return std::nullopt;
  return lut::RadialRange{std::bit_cast<double>(range->lo_bits), std::bit_cast<double>(range->hi_bits)};
}

std::optional<lut::AzimuthalAxis> azimuthal_of(const Lut2dKey& key) {
  if (!key.azimuthal) return std::nullopt;
  return lut::AzimuthalAxis{std::bit_cast<double>(key.azimuthal->lo_bits),
                            std::bit_cast<double>(key.azimuthal->hi_bits)};
}

lut::Lut1d build_1d(const lut::PixelGeometry& geo, const Lut1dKey& key) {
  const auto range = radial_range_of(key.radial_range);
  // PixelSplit and Histogram both break out of the switch and fall through to the pixel-split
  // builder below.
  switch (key.kind) {
    case MethodKind::Counting: return lut::build_counting_1d(geo, key.n_points, range);
    case MethodKind::Supersampled:
      return lut::build_supersampled_1d(geo, key.n_points, key.n_ss, range);
    case MethodKind::PixelSplit:
    case MethodKind::Histogram: break;
  }
  return lut::build_pixel_split_1d(geo, key.n_points, range);
}

lut::Lut2d build_2d(const lut::PixelGeometry& geo, const Lut2dKey& key) {
  const auto az = azimuthal_of(key);
  const auto range = radial_range_of(key.radial_range);
  switch (key.kind) {
    case MethodKind::Counting: return lut::build_counting_2d(geo, key.n_radial, key.n_azimuthal, az, range);
    case MethodKind::Supersampled:
      return lut::build_supersampled_2d(geo, key.n_radial, key.n_azimuthal, key.n_ss, az, range);
    case MethodKind::PixelSplit:
    case MethodKind::Histogram: break;
  }
  return lut::build_pixel_split_2d(geo, key.n_radial, key.n_azimuthal, az, nullptr, range);
}

template <class Table, class Key, class Slot, class Build>
std::shared_ptr<const PreparedLut<Table>> get_or_build(IntegratorCore& core, Slot& slot, const Key& key,
                                          std::uint64_t generation, Build&& build) {
  // On a hit, under the slot's read lock, an equal key of the same generation is shared without
  // touching the geometry or building anything.
  if (auto hit = slot.find(key, generation)) return hit;
  constexpr bool two_dimensional = std::is_same_v<Table, lut::Lut2d>;
  auto built = core.with_geometry([&](const GeometryState& g) -> std::shared_ptr<const PreparedLut<Table>> {
    // The geometry was rebuilt since the caller's snapshot, so null comes back; the engine's
    // callers answer it with nullopt and retry with a fresh geometry.
    if (g.generation != generation) return nullptr;
    // Freed when the build is over: no frame reads χ.
    const std::vector<double> chi = builder_needs_chi(key.kind, two_dimensional)
                                        ? geometry::pixel_centre_chi(core.poni, g.rows, g.cols)
                                        : std::vector<double>{};
    auto table =
        std::make_shared<const PreparedLut<Table>>(build(pixel_geometry(g, core.poni, key.unit, chi), key));
    // store may return an equal table that another thread stored first, and this one is then freed
    // with its last handle. A table older than the slot's entry is returned without being stored.
    return slot.store(key, generation, std::move(table));
  });
  core::return_free_memory();  // the build's scratch, once it is all freed
  return built;
}

}  // namespace

std::shared_ptr<const PreparedLut<lut::Lut1d>> get_or_build_1d(IntegratorCore& core, const Lut1dKey& key,
                                                               std::uint64_t generation) {
  return get_or_build<lut::Lut1d>(core, core.lut_1d(), key, generation, build_1d);
}

std::shared_ptr<const PreparedLut<lut::Lut2d>> get_or_build_2d(IntegratorCore& core, const Lut2dKey& key,
                                                               std::uint64_t generation) {
  return get_or_build<lut::Lut2d>(core, core.lut_2d(), key, generation, build_2d);
}

}  // namespace velquist::integration
