#pragma once
// Decoding a part of a pixel-ordered table entry by entry: the one reading of
// its runs and codes, shared by the kernels that sum in pixel order and by
// those that need each row's entries together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lut/pixel_order.hpp"

namespace velquist::lut {

// Whether a table's row steps are those of a 1-D table, step[i] = i − 64: the
// paired walk then computes a step from its code instead of looking it up,
// one load fewer per entry on a path bound by its work per entry where the
// table sits in cache.
inline bool linear_steps(const PixelOrderTable& t) {
  for (std::size_t i = 0; i < t.step.size(); ++i) {
    if (t.step[i] != static_cast<std::int32_t>(i) - kLinearStepBias) return false;
  }
  return true;
}

namespace detail {

// The row step of code c.
template <bool kLinear>
inline std::uint32_t row_step(const std::int32_t* step, std::uint8_t c) {
  if constexpr (kLinear) return static_cast<std::uint32_t>(static_cast<std::int32_t>(c & kStepMask) - kLinearStepBias);
  else return static_cast<std::uint32_t>(step[c & kStepMask]);
}

// The same step for a row held in 64 bits (modulo 2^64, as the 32-bit one is
// modulo 2^32: the rows reached are the same).
inline std::size_t wide_linear_step(std::uint8_t c) {
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c & kStepMask) - kLinearStepBias);
}

}  // namespace detail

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

namespace detail {

// Where a walk through a part's runs stands: the entry k of the run that ends
// before entry `end`, on pixel p and row r (before entry k's step).
struct RunCursor {
  const PixelOrderRun* next_run;
  const PixelOrderRun* last_run;
  std::size_t k = 0;
  std::size_t end = 0;
  PixelIndex p = 0;
  std::uint32_t r = 0;

  explicit RunCursor(const PixelOrderPart& part)
      : next_run(part.runs.data()), last_run(part.runs.data() + part.runs.size()) {}

  // Starts the next run; false at the end of the part.
  bool start() {
    if (next_run == last_run) return false;
    p = next_run->pixel;
    r = next_run->row;
    end = k + next_run->count;
    ++next_run;
    return true;
  }

  template <bool kLinear, class F>
  void finish(const std::uint8_t* code, const std::int32_t* step, F& f) {
    do {
      for (; k < end; ++k) {
        const std::uint8_t c = code[k];
        r += row_step<kLinear>(step, c);
        f(k, p, r);
        p += c >> 7;
      }
    } while (start());
  }
};

template <bool kLinear, class FA, class FB>
inline void for_each_entry_pair(const PixelOrderTable& t, const PixelOrderPart& a, const PixelOrderPart& b, FA& fa,
                                FB& fb) {
  const std::int32_t* step = t.step.data();
  const std::uint8_t* code_a = a.code.data();
  const std::uint8_t* code_b = b.code.data();
  RunCursor x(a), y(b);
  bool more_x = x.start(), more_y = y.start();
  // With computed steps the stretch keeps pixels and rows in 64 bits, so
  // that they index without being widened at every entry (fewer
  // instructions on a path bound by their count); with looked-up steps the
  // 32-bit ones measured faster.
  using Pixel = std::conditional_t<kLinear, std::size_t, PixelIndex>;
  using Row = std::conditional_t<kLinear, std::size_t, std::uint32_t>;
  auto advance = [step](Row& r, std::uint8_t c) {
    if constexpr (kLinear) r += wide_linear_step(c);
    else r += row_step<false>(step, c);
  };
  while (more_x && more_y) {
    const std::size_t n = std::min(x.end - x.k, y.end - y.k);
    std::size_t ka = x.k, kb = y.k;
    Pixel pa = x.p, pb = y.p;
    Row ra = x.r, rb = y.r;
    for (std::size_t i = 0; i < n; ++i, ++ka, ++kb) {
      const std::uint8_t ca = code_a[ka];
      advance(ra, ca);
      fa(ka, pa, ra);
      pa += ca >> 7;
      const std::uint8_t cb = code_b[kb];
      advance(rb, cb);
      fb(kb, pb, rb);
      pb += cb >> 7;
    }
    x.k = ka, x.p = static_cast<PixelIndex>(pa), x.r = static_cast<std::uint32_t>(ra);
    y.k = kb, y.p = static_cast<PixelIndex>(pb), y.r = static_cast<std::uint32_t>(rb);
    if (x.k == x.end) more_x = x.start();
    if (y.k == y.end) more_y = y.start();
  }
  if (more_x) x.finish<kLinear>(code_a, step, fa);
  if (more_y) y.finish<kLinear>(code_b, step, fb);
}

}  // namespace detail

// for_each_entry on two parts at once, an entry of `a` then one of `b` while
// both have entries left (pixel and row reach f as 64-bit values for 1-D
// tables, see detail::for_each_entry_pair). Each part's entries still come in their order, so
// every row is summed as for_each_entry sums it; the two parts own different
// rows, so their sums never wait on each other. In pixel order one part adds
// into the same few rows entry after entry (a pixel-splitting pixel into two
// neighbouring bins, its neighbour into the same two), and each add waits for
// the previous one to leave memory; a second part's adds in between fill that
// wait.
// Runs in the hot loop: measure before changing.
template <class FA, class FB>
inline void for_each_entry_pair(const PixelOrderTable& t, const PixelOrderPart& a, const PixelOrderPart& b, FA&& fa,
                                FB&& fb) {
  if (linear_steps(t)) detail::for_each_entry_pair<true>(t, a, b, fa, fb);
  else detail::for_each_entry_pair<false>(t, a, b, fa, fb);
}

}  // namespace velquist::lut
