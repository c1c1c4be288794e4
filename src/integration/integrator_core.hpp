#pragma once
// The shared state behind one Python Integrator: geometry, settings, mask,
// the per-pixel geometry arrays and the two lookup-table cache slots.
//
// Settings change only while the Python object is the sole holder of the core
// (setters check that first), so worker threads sharing the core read them
// without locks. The geometry state and each cache slot have their own
// reader-writer lock; no code path holds two of them at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/rw_lock.hpp"
#include "integration/cache.hpp"
#include "integration/method.hpp"
#include "integration/radial_unit.hpp"
#include "mask/mask.hpp"
#include "poni/poni.hpp"

namespace velquist::integration {

using CorrectionHandle = std::shared_ptr<const std::vector<double>>;

// Per-pixel arrays for the image shape last integrated (empty: 0 × 0): only
// what every frame reads. The angles they come from (2θ, χ, solid angle,
// polarization) are not kept: a setter recomputes what it changes from the
// PONI parameters, and a table build that needs the χ of the pixel centres
// computes it for the build (geometry::pixel_centre_chi), so an integrator
// holds 16 bytes of geometry per pixel instead of 48.
struct GeometryState {
  std::vector<double> radial;   // 2θ of the pixel centre in the core's unit
  CorrectionHandle correction;  // polarization × solid angle, shared with readers
  // The pixels whose radial value is undefined in the unit (NaN: d at 2θ = 0,
  // r from 2θ = 90°) as a mask, or null when there are none: they are left
  // out like masked pixels by every method.
  std::shared_ptr<const mask::Mask> unmapped;
  std::size_t rows = 0;
  std::size_t cols = 0;
  // Incremented on every rebuild; cached tables remember the generation they
  // were built from.
  std::uint64_t generation = 0;
};

// A per-pixel array of the frames' shape, row-major.
struct PixelArray {
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// The correction array with a flat field folded in, and the pixels the flat
// excludes (F ≤ 0 or not finite) added to the geometry's unmapped ones.
struct FlatFolded {
  CorrectionHandle correction;  // c·F; 0 where excluded
  std::shared_ptr<const mask::Mask> excluded;
};

class IntegratorCore {
 public:
  explicit IntegratorCore(const poni::PoniParams& poni);

  // ---- settings (changed only by the sole holder) ----
  std::optional<double> polarization_factor;
  std::optional<std::pair<double, double>> radial_range;  // in the current unit
  // Whether `radial_range` bounds every table and the histogram too. Off for
  // the module's Integrator, whose 2-D tables and histogram span the whole
  // detector whatever its range; on for the workflow layer's integrators,
  // which promise the range for cakes and for every method.
  bool range_everywhere = false;
  IntegrationMethod method;
  const poni::PoniParams poni;
  std::shared_ptr<const mask::Mask> mask;
  // Corrections of the workflow layer (null: none; the module never sets
  // them), of the frames' shape: a dark D subtracted from every frame, the
  // variance of that dark added to the Poisson variance, a variance array
  // replacing the Poisson variance, and a flat field F folded into the
  // correction (c·F) once per geometry.
  std::shared_ptr<const PixelArray> dark, dark_variance, variance, flat;
  bool has_pixel_corrections() const { return dark || dark_variance || variance || flat; }
  RadialUnit unit() const { return unit_; }

  // Change the unit: recompute the radial array (from the PONI parameters)
  // if the geometry is present, then empty the table caches. Throws (and keeps the previous unit) when a
  // q unit meets a wavelength that is not positive.
  void set_unit(RadialUnit unit);

  // Store the factor (nullopt disables it) and recompute the correction
  // array (from the PONI parameters) if the geometry is present. Tables stay.
  void set_polarization_factor(std::optional<double> factor);

  // Make the geometry state describe an image of rows × cols pixels. Cheap
  // when the shape is unchanged; otherwise rebuilds every per-pixel array
  // under the write lock and empties both table caches.
  void ensure_geometry(std::size_t rows, std::size_t cols);

  // A handle on the current correction array; stays valid across rebuilds.
  CorrectionHandle correction_handle();

  // Run f(const GeometryState&) under the geometry read lock.
  template <class F>
  decltype(auto) with_geometry(F&& f) {
    auto guard = geometry_lock_.read();
    return std::forward<F>(f)(static_cast<const GeometryState&>(geometry_));
  }

  void invalidate_lut_caches();

  // The mask a pass uses: the user's `user` (may be null) with the geometry's
  // `unmapped` pixels added. The last combination is kept, so that a series
  // sees one mask object (and keeps its per-series sums) while neither changes.
  std::shared_ptr<const mask::Mask> pass_mask(const std::shared_ptr<const mask::Mask>& user,
                                              const std::shared_ptr<const mask::Mask>& unmapped);

  // `correction` (of the geometry whose unmapped pixels are `unmapped`)
  // with `flat` folded in. The last fold is kept, so that a series sees one
  // correction array and one mask (and keeps its per-series sums).
  FlatFolded fold_flat(const CorrectionHandle& correction, const std::shared_ptr<const mask::Mask>& unmapped,
                       const std::shared_ptr<const PixelArray>& flat);

  Lut1dSlot& lut_1d() { return lut_1d_; }
  Lut2dSlot& lut_2d() { return lut_2d_; }

 private:
  // The shape of the stored arrays (0 × 0: none), read under the lock.
  std::pair<std::size_t, std::size_t> stored_shape();

  RadialUnit unit_ = RadialUnit::TwoThetaRad;
  // Serialises every rebuild of the geometry arrays (shape, unit,
  // polarization). A rebuild computes its arrays under this mutex alone and
  // takes the write lock only to store them, so a failure while computing
  // leaves the state and the lock intact.
  std::mutex rebuild_mutex_;
  core::PoisonableRwLock geometry_lock_{"geometry state lock poisoned"};
  GeometryState geometry_;
  Lut1dSlot lut_1d_{"1D LUT cache lock poisoned"};
  Lut2dSlot lut_2d_{"2D LUT cache lock poisoned"};
  struct CombinedMask {
    std::shared_ptr<const mask::Mask> user, unmapped, combined;
  };
  std::mutex combined_mutex_;
  CombinedMask combined_;
  struct FoldMemo {
    CorrectionHandle correction;
    std::shared_ptr<const mask::Mask> unmapped;
    std::shared_ptr<const PixelArray> flat;
    FlatFolded folded;
  };
  std::mutex fold_mutex_;
  FoldMemo fold_;
};

}  // namespace velquist::integration
