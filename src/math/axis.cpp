#include "math/axis.hpp"

#include "core/pool.hpp"

namespace velquist::math {

Extent extent(const double* v, std::size_t n) {
  return core::ordered_reduce(
      n, std::size_t{1} << 16, Extent{},
      [&](std::size_t b, std::size_t e) {
        Extent x;
        for (std::size_t i = b; i < e; ++i) {
          // Comparisons with NaN are false: NaNs never become min or max.
          if (v[i] < x.min) x.min = v[i];
          if (v[i] > x.max) x.max = v[i];
        }
        return x;
      },
      [](Extent acc, Extent part) {
        if (part.min < acc.min) acc.min = part.min;
        if (part.max > acc.max) acc.max = part.max;
        return acc;
      });
}

}  // namespace velquist::math
