#pragma once
// Decoding a part of a pixel-ordered table entry by entry: the one reading of
// its runs and codes, shared by the kernels that sum in pixel order and by
// those that need each row's entries together.
#include <cstddef>
#include <cstdint>

#include "lut/pixel_order.hpp"

namespace velquist::lut {

// Calls f(k, pixel, row) for the entries of a part in order; row is relative
// to the part's row_begin, k indexes the part's codes and weights.
// Runs in the hot loop: measure before changing.
template <class F>
inline void for_each_entry(const PixelOrderTable& t, const PixelOrderPart& part, F&& f) {
  const std::uint8_t* code = part.code.data();
  const std::int32_t* step = t.step.data();
  std::size_t k = 0;
  for (const PixelOrderRun& run : part.runs) {
    PixelIndex p = run.pixel;
    std::uint32_t r = run.row;
    const std::size_t end = k + run.count;
    for (; k < end; ++k) {
      const std::uint8_t c = code[k];
      r += static_cast<std::uint32_t>(step[c & kStepMask]);
      f(k, p, r);
      p += c >> 7;
    }
  }
}

}  // namespace velquist::lut
