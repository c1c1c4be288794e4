#include "histogram/axis.hpp"

#include "core/pool.hpp"

namespace velquist::histogram {

Extent extent(const double* v, std::size_t n) {
  return core::ordered_reduce(
      n, std::size_t{1} << 16, Extent{},
      [&](std::size_t b, std::size_t e) {
        // Four independent lanes, so that the comparisons pipeline (and
        // vectorise); min and max do not depend on the order of the values.
        // Comparisons with NaN are false: NaNs never become min or max.
        double lo[4], hi[4];
        for (int l = 0; l < 4; ++l) lo[l] = Extent{}.min, hi[l] = Extent{}.max;
        std::size_t i = b;
        for (; i + 4 <= e; i += 4) {
          for (int l = 0; l < 4; ++l) {
            const double x = v[i + l];
            lo[l] = x < lo[l] ? x : lo[l];
            hi[l] = x > hi[l] ? x : hi[l];
          }
        }
        for (; i < e; ++i) {
          lo[0] = v[i] < lo[0] ? v[i] : lo[0];
          hi[0] = v[i] > hi[0] ? v[i] : hi[0];
        }
        Extent x;
        for (int l = 0; l < 4; ++l) {
          if (lo[l] < x.min) x.min = lo[l];
          if (hi[l] > x.max) x.max = hi[l];
        }
        return x;
      },
      [](Extent acc, Extent part) {
        if (part.min < acc.min) acc.min = part.min;
        if (part.max > acc.max) acc.max = part.max;
        return acc;
      });
}

}  // namespace velquist::histogram
