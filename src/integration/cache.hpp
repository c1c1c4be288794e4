#pragma once
// Two-slot lookup-table cache of an integrator: the last 1-D table and the
// last 2-D table, each with the key it was built for.
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/rw_lock.hpp"
#include "integration/method.hpp"
#include "integration/radial_unit.hpp"
#include "lut/application.hpp"
#include "lut/builders.hpp"
#include "lut/integrate.hpp"
#include "lut/lut.hpp"
#include "lut/pixel_order.hpp"
#include "mask/mask.hpp"

namespace velquist::integration {

// Floating-point key fields compare by bit pattern: 0.0 and −0.0 differ, a NaN
// equals the same NaN.
struct KeyRange {
  std::uint64_t lo_bits = 0, hi_bits = 0;
  static KeyRange of(double lo, double hi) {
    return {std::bit_cast<std::uint64_t>(lo), std::bit_cast<std::uint64_t>(hi)};
  }
  bool operator==(const KeyRange&) const = default;
};

struct Lut1dKey {
  MethodKind kind = MethodKind::PixelSplit;  // Counting, PixelSplit or Supersampled
  std::optional<KeyRange> radial_range;
  std::uint64_t n_points = 0;
  std::uint64_t n_ss = 0;  // Supersampled only, else 0
  RadialUnit unit = RadialUnit::TwoThetaRad;
  bool operator==(const Lut1dKey&) const = default;
};

struct Lut2dKey {
  MethodKind kind = MethodKind::PixelSplit;
  std::optional<KeyRange> azimuthal;  // present for the range forms
  std::optional<KeyRange> radial_range;  // only when the core's range bounds 2-D tables
  std::uint64_t n_radial = 0;
  std::uint64_t n_azimuthal = 0;
  std::uint64_t n_ss = 0;
  RadialUnit unit = RadialUnit::TwoThetaRad;
  bool operator==(const Lut2dKey&) const = default;
};

// A cached table, ready to apply: its bins (row offsets, axis, per-row
// sums) and its entries in pixel order. The row-wise entries are dropped once
// the pixel-ordered copy exists (it holds the same entries). Every builder
// lists each row's pixels in increasing order; a table that did not could
// not be summed in its rows' entry order and is refused.
template <class Table>
struct PreparedLut {
  Table table;
  lut::PixelOrderTable pixel_order;

  explicit PreparedLut(Table&& t) : table(std::move(t)), pixel_order(in_pixel_order(table)) {
    // The pixel order holds every entry: free the row-wise ones. (Assigning
    // `{}` would only empty them and keep their memory.)
    std::vector<lut::PixelIndex>().swap(table.col_idx);
    std::vector<double>().swap(table.weights);
  }

 private:
  static lut::PixelOrderTable in_pixel_order(const Table& t) {
    std::optional<lut::PixelOrderTable> order = lut::pixel_order_table(t, 0, lut::row_stride(t));
    if (!order) throw InternalError("lookup table rows are not in pixel order");
    return std::move(*order);
  }
};

// Per table, what depends on the correction array and the mask but not on
// the image: the per-row normalisation Σ w·c and Σ w over unmasked entries
// and, under a mask, the pixel-ordered entries without the masked ones.
using SeriesState = lut::SeriesState;

// One cache slot. Tables are handed out as shared handles: a table replaced
// in the slot stays alive for every integration still applying it.
// `generation` is the geometry generation the table was built from; a table
// built while the geometry was rebuilt elsewhere never matches afterwards.
template <class Key, class Table>
class LutSlot {
 public:
  explicit LutSlot(std::string poisoned_message) : lock_(std::move(poisoned_message)) {}

  std::shared_ptr<const Table> find(const Key& key, std::uint64_t generation) {
    auto guard = lock_.read();
    if (table_ && generation_ == generation && key_ == key) return table_;
    return nullptr;
  }

  // Store a freshly built table unless an equal entry got there first;
  // returns the table to use for this key. A table of an older geometry than
  // the slot's entry is handed back without being stored.
  std::shared_ptr<const Table> store(const Key& key, std::uint64_t generation,
                                     std::shared_ptr<const Table> table) {
    std::shared_ptr<const Table> dropped;  // freed after the lock is released
    core::PoisonableRwLock::WriteGuard guard(lock_);
    if (table_ && generation_ == generation && key_ == key) return table_;
    if (table_ && generation_ > generation) return table;
    dropped = std::move(table_);
    key_ = key;
    generation_ = generation;
    table_ = std::move(table);
    return table_;
  }

  void clear() {
    std::shared_ptr<const Table> dropped;
    core::PoisonableRwLock::WriteGuard guard(lock_);
    dropped = std::move(table_);
    key_.reset();
  }

  bool empty() {
    auto guard = lock_.read();
    return !table_;
  }

  // What a series of frames under one correction array and one mask (null:
  // none) shares for `table`, remembered for the last combination asked for:
  // only the first frame of a series pays for it. Identity is by ownership,
  // so a freed array whose memory is reused never matches.
  // `also`: any other input the state depends on (null: none).
  template <class Compute>
  std::shared_ptr<const SeriesState> series_for(const std::shared_ptr<const Table>& table,
                                                const std::shared_ptr<const std::vector<double>>& correction,
                                                const std::shared_ptr<const mask::Mask>& mask,
                                                Compute&& compute, const std::shared_ptr<const void>& also = nullptr) {
    {
      std::lock_guard<std::mutex> guard(memo_mutex_);
      if (memo_.state && same_owner(memo_.table, table) && same_owner(memo_.correction, correction) &&
          same_owner(memo_.mask, mask) && same_owner(memo_.also, also)) {
        return memo_.state;
      }
    }
    auto state = std::make_shared<const SeriesState>(compute());
    std::lock_guard<std::mutex> guard(memo_mutex_);
    memo_ = {table, correction, mask, also, state};
    return state;
  }

 private:
  template <class A, class B>
  static bool same_owner(const std::weak_ptr<A>& a, const std::shared_ptr<B>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  struct NormMemo {
    std::weak_ptr<const Table> table;
    std::weak_ptr<const std::vector<double>> correction;
    std::weak_ptr<const mask::Mask> mask;
    std::weak_ptr<const void> also;
    std::shared_ptr<const SeriesState> state;
  };
  std::mutex memo_mutex_;
  NormMemo memo_;

  core::PoisonableRwLock lock_;
  std::optional<Key> key_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Table> table_;
};

using Lut1dSlot = LutSlot<Lut1dKey, PreparedLut<lut::Lut1d>>;
using Lut2dSlot = LutSlot<Lut2dKey, PreparedLut<lut::Lut2d>>;

}  // namespace velquist::integration

namespace velquist::integration {

class IntegratorCore;
struct GeometryState;

// The geometry of one image shape as the table builders read it: the radial
// array borrowed from `state` (valid while the geometry read lock is held)
// and the pixel-centre χ borrowed from `chi`, which the state does not keep
// (empty for builders that read no χ; see builder_needs_chi).
lut::PixelGeometry pixel_geometry(const GeometryState& state, const poni::PoniParams& poni, RadialUnit unit,
                                  std::span<const double> chi = {});

// Whether the builder of a table of `kind` reads a χ array of the pixel
// centres: the two-dimensional counting and supersampled builders, which bin
// every pixel or bound the axis by it. Pixel splitting needs the centre's χ
// only for the few pixels whose corners straddle the ±π cut or surround the
// beam centre, and computes those itself.
bool builder_needs_chi(MethodKind kind, bool two_dimensional);

// The table for `key`, from the core's slot or freshly built (and stored)
// from the geometry of generation `generation`. Returns null when the
// geometry has been rebuilt since that generation: the caller starts over
// with the new geometry. The build holds the geometry read lock until the
// table is stored, so a table of an old geometry never lands in a slot after
// a rebuild emptied it. Builder failures leave the slot as it was.
std::shared_ptr<const PreparedLut<lut::Lut1d>> get_or_build_1d(IntegratorCore& core, const Lut1dKey& key,
                                                               std::uint64_t generation);
std::shared_ptr<const PreparedLut<lut::Lut2d>> get_or_build_2d(IntegratorCore& core, const Lut2dKey& key,
                                                               std::uint64_t generation);

}  // namespace velquist::integration
