#include "lut/pixel_order.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/pool.hpp"
#include "lut/pixel_order_walk.hpp"

namespace velquist::lut {

namespace {

// Four parts per hardware thread, applied two at a time (a single frame's
// pass walks two parts in lockstep, see for_each_entry_pair). Each part walks
// the whole image height (a 1-D part is an annulus), so more parts mean more
// pages and shorter runs per image row for the same entries: fewer, larger
// parts stream best. But with exactly one pair per thread a frame waits for
// its slowest pair, and any other work on the machine (a batch worker decoding
// the next file, another process) stretches it; a second pair per thread lets
// the pool even the load out (measured on 2 cores with one part at a time:
// about 3 % slower alone, about 1.25x the throughput of a batch that decodes
// while it integrates). The cut changes no result, only the speed.
std::size_t part_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : 4 * static_cast<std::size_t>(n);
}

using detail::poisson_variance;

bool rows_in_pixel_order(const Csr& t) {
  for (std::size_t r = 0; r < t.n_rows(); ++r) {
    for (std::size_t k = t.row_ptr[r] + 1; k < t.row_ptr[r + 1]; ++k) {
      if (t.col_idx[k] < t.col_idx[k - 1]) return false;
    }
  }
  return true;
}

// Azimuthal steps -2 … 1 times 32 radial steps -16 … 15 for 2-D tables.
constexpr int kRadialSteps = 32;
// Beyond this stride the 2-D steps would overflow; such tables (far more rows
// than any detector has pixels) use the 1-D steps.
constexpr std::size_t kLargestStride = std::size_t{1} << 28;

void set_steps(PixelOrderTable& t, std::size_t stride) {
  if (stride == 0 || stride > kLargestStride) {
    for (int i = 0; i < 128; ++i) t.step[i] = i - kLinearStepBias;
    t.zero_step = static_cast<std::uint8_t>(kLinearStepBias);
    return;
  }
  const auto s = static_cast<std::int32_t>(stride);
  for (int da = -2; da <= 1; ++da) {
    for (int dr = -kRadialSteps / 2; dr < kRadialSteps / 2; ++dr) {
      t.step[(da + 2) * kRadialSteps + dr + kRadialSteps / 2] = da * s + dr;
    }
  }
  t.zero_step = 2 * kRadialSteps + kRadialSteps / 2;
}

// The code of each row step a table can express, by a direct lookup over the
// range of its steps.
class StepCodes {
 public:
  explicit StepCodes(const PixelOrderTable& t) {
    lo_ = *std::min_element(t.step.begin(), t.step.end());
    const std::int64_t hi = *std::max_element(t.step.begin(), t.step.end());
    code_.assign(static_cast<std::size_t>(hi - lo_ + 1), kNone);
    for (int i = 127; i >= 0; --i) code_[static_cast<std::size_t>(t.step[i] - lo_)] = static_cast<std::uint8_t>(i);
    code_[static_cast<std::size_t>(-lo_)] = t.zero_step;
  }
  // The code of step d, or kNone.
  std::uint8_t of(std::int64_t d) const {
    const std::int64_t i = d - lo_;
    return i < 0 || i >= static_cast<std::int64_t>(code_.size()) ? kNone : code_[static_cast<std::size_t>(i)];
  }
  static constexpr std::uint8_t kNone = 0xff;

 private:
  std::int64_t lo_ = 0;
  std::vector<std::uint8_t> code_;
};

// Appends the codes and runs of entries, in pixel order, to a part (the
// caller appends the weights).
class PartWriter {
  static constexpr std::uint32_t kLongestRun = std::numeric_limits<std::uint32_t>::max();

 public:
  PartWriter(PixelOrderPart& part, const StepCodes& codes, std::uint8_t zero_step)
      : part_(part), codes_(codes), zero_(zero_step) {}

  void add(PixelIndex p, std::uint32_t r) {
    std::uint8_t code = StepCodes::kNone;
    if (open_ && (p == pixel_ || p == pixel_ + 1) && part_.runs.back().count < kLongestRun) {
      code = codes_.of(static_cast<std::int64_t>(r) - static_cast<std::int64_t>(row_));
    }
    if (code != StepCodes::kNone) {
      if (p != pixel_) part_.code.back() |= kLastOfPixel;
      ++part_.runs.back().count;
    } else {
      part_.runs.push_back({p, r, 1});
      code = zero_;
      open_ = true;
    }
    part_.code.push_back(code);
    pixel_ = p;
    row_ = r;
  }

 private:
  PixelOrderPart& part_;
  const StepCodes& codes_;
  std::uint8_t zero_;
  bool open_ = false;
  PixelIndex pixel_ = 0;
  std::uint32_t row_ = 0;
};

// Fills a part with the entries of its rows in pixel order: a counting sort
// by pixel over the part's pixel range, stable, so that the entries of one
// pixel keep their table order (row by row, and within a row as listed). The
// weights go straight to their place; the rows wait in `rows` for the codes.
// Cursor: an index type that holds the part's entry count.
template <class Cursor>
void fill_part(const Csr& t, bool weighted, const StepCodes& codes, std::uint8_t zero_step, PixelOrderPart& part) {
  const std::size_t first = t.row_ptr[part.row_begin], entries = t.row_ptr[part.row_end] - first;
  if (entries == 0) return;
  // Each row lists its pixels in increasing order: its first and last entries
  // bound its pixels.
  PixelIndex lo = std::numeric_limits<PixelIndex>::max(), hi = 0;
  for (std::size_t r = part.row_begin; r < part.row_end; ++r) {
    if (t.row_ptr[r] == t.row_ptr[r + 1]) continue;
    lo = std::min(lo, t.col_idx[t.row_ptr[r]]);
    hi = std::max(hi, t.col_idx[t.row_ptr[r + 1] - 1]);
  }
  // end[p − lo]: one past the last slot of pixel p once the entries are placed.
  std::vector<Cursor> end(std::size_t{hi} - lo + 2, 0);
  for (std::size_t k = first; k < first + entries; ++k) ++end[t.col_idx[k] - lo + 1];
  for (std::size_t i = 1; i < end.size(); ++i) end[i] += end[i - 1];
  std::vector<std::uint32_t> rows(entries);
  if (weighted) part.weight.resize(entries);
  for (std::size_t r = part.row_begin; r < part.row_end; ++r) {
    const auto local = static_cast<std::uint32_t>(r - part.row_begin);
    for (std::size_t k = t.row_ptr[r]; k < t.row_ptr[r + 1]; ++k) {
      const Cursor at = end[t.col_idx[k] - lo]++;
      rows[at] = local;
      if (weighted) part.weight[at] = t.weights[k];
    }
  }
  part.code.reserve(entries);
  PartWriter writer(part, codes, zero_step);
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < end.size(); ++i) {
    const auto p = static_cast<PixelIndex>(lo + i);
    for (; at < end[i]; ++at) writer.add(p, rows[at]);
  }
}

// Runs f(part) for every part in parallel.
template <class F>
void for_each_part(const PixelOrderTable& t, F&& f) {
  core::parallel_for_blocks(t.parts.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t q = b; q < e; ++q) f(t.parts[q]);
  });
}

// Runs f(a, b) in parallel for the parts two by two (b null for a last one
// alone), or f(part, nullptr) for every part when !paired.
template <class F>
void for_each_part_pair(const PixelOrderTable& t, bool paired, F&& f) {
  const std::size_t n = t.parts.size(), stride = paired ? 2 : 1;
  core::parallel_for_blocks((n + stride - 1) / stride, 1, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t q = g * stride;
      f(t.parts[q], paired && q + 1 < n ? &t.parts[q + 1] : nullptr);
    }
  });
}

template <class Body>
void with_weights(const PixelOrderTable& t, Body&& body) {
  if (t.weighted) body.template operator()<true>();
  else body.template operator()<false>();
}

// The common frame counts get a frame loop the compiler unrolls, with the
// frames' pointers in registers; others loop over a runtime count.
template <class Body>
void with_frames(std::size_t n_frames, Body&& body) {
  switch (n_frames) {
    case 1: return body.template operator()<1>();
    case 2: return body.template operator()<2>();
    case 4: return body.template operator()<4>();
    case 8: return body.template operator()<8>();
    default: return body.template operator()<0>();
  }
}

// Where an entry's variance comes from (PixelData): the Poisson variance of
// the raw value, a given array, or the squared deviation from the bin's mean.
// (The dark's variance adds to the Poisson sums per row: dark_variance_sums.)
enum class Var { Poisson, Given, Deviation };

// The corrections a pass reads beside the values: PixelData's arrays, and for
// Var::Deviation the part's means without the monitor (row i, frame f at
// i·n_frames + f).
struct Extra {
  const double* dark = nullptr;
  const double* dark_variance = nullptr;
  const double* variance = nullptr;
  const double* mean = nullptr;
};

Extra extra_of(const PixelData& px) { return {px.dark, px.dark_variance, px.variance, nullptr}; }

// The variance of an entry of raw value I and dark-subtracted value x on
// pixel p, in row-and-frame slot s.
template <Var kVar>
inline double variance_of(double I, double x, std::size_t p, const double* c, std::size_t s, const Extra& e) {
  if constexpr (kVar == Var::Poisson) return poisson_variance(I);
  else if constexpr (kVar == Var::Given) return e.variance[p];
  else {
    const double d = x - c[p] * e.mean[s];
    return d * d;
  }
}

// Where one part's sums go: the frame sums S and V of row i and frame f at
// i·n_frames + f, the shared N and K at i (null: not asked for).
struct PartSlots {
  double* S = nullptr;
  double* V = nullptr;
  double* N = nullptr;
  double* K = nullptr;
};

// The sums of one entry (k, pixel p, row r) of a part into its slots.
// Without weights every entry weighs 1 and the multiplications are skipped
// (1·x = x). kFrames: the frame count when fixed, 0 when it is n_frames.
// kDark: the dark is subtracted from each value as it is read, in this same
// pass (a pass of its own over the frame would cost more than the table's);
// kVar: where V's terms come from. Without them the sums are the plain ones.
// Runs in the hot loop: measure before changing.
template <bool kW, bool kSignal, bool kVariance, bool kNorms, std::size_t kFrames, bool kDark, Var kVar, class T>
struct EntrySums {
  const double* w;
  const double* c;
  const T* const* values;
  const T* first;
  std::size_t nf;
  PartSlots out;
  const Extra& extra;

  EntrySums(const PixelOrderPart& part, const double* c_, const T* const* values_, std::size_t n_frames,
            PartSlots slots, const Extra& e)
      : w(part.weight.data()), c(c_), values(values_), first((kSignal || kVariance) ? values_[0] : nullptr),
        nf(kFrames ? kFrames : n_frames), out(slots), extra(e) {}

  // Pixel and row as the walk holds them (see for_each_entry_pair).
  inline void operator()(std::size_t k, std::size_t p, std::size_t r) const {
    const double wk = kW ? w[k] : 1.0;
    if (kSignal || kVariance) {
      const double D = kDark ? extra.dark[p] : 0.0;  // read once for all the frames
      for (std::size_t f = 0; f < nf; ++f) {
        const double I = kFrames == 1 ? pixel_value(first, p) : pixel_value(values[f], p);
        const double x = kDark ? I - D : I;
        if (kSignal) out.S[r * nf + f] += kW ? wk * x : x;
        if (kVariance) {
          const double var = variance_of<kVar>(I, x, p, c, r * nf + f, extra);
          out.V[r * nf + f] += kW ? (wk * wk) * var : var;
        }
      }
    }
    if (kNorms) {
      out.N[r] += kW ? wk * c[p] : c[p];
      out.K[r] += wk;
    }
  }
};

// Sums of part `a` into its rows' slots, entries in pixel order; with `b`,
// of both parts at once (for_each_entry_pair: every row's sum is the same).
template <bool kW, bool kSignal, bool kVariance, bool kNorms, std::size_t kFrames, bool kDark = false,
          Var kVar = Var::Poisson, class T = double>
void part_sums(const PixelOrderTable& t, const PixelOrderPart& a, PartSlots slots_a, const PixelOrderPart* b,
               PartSlots slots_b, const double* c, const T* const* values, std::size_t n_frames,
               const Extra& extra = {}) {
  using Sums = EntrySums<kW, kSignal, kVariance, kNorms, kFrames, kDark, kVar, T>;
  const Sums fa(a, c, values, n_frames, slots_a, extra);
  // Only single-frame passes pair their parts: the paired walk is compiled
  // for those alone, not for every frame count.
  if constexpr (kFrames == 1) {
    if (b) {
      for_each_entry_pair(t, a, *b, fa, Sums(*b, c, values, n_frames, slots_b, extra));
      return;
    }
  } else {
    assert(b == nullptr);
    (void)b, (void)slots_b;
  }
  for_each_entry(t, a, fa);
}

template <bool kW, bool kSignal, bool kVariance, bool kNorms, std::size_t kFrames, bool kDark = false,
          Var kVar = Var::Poisson, class T = double>
void part_sums(const PixelOrderTable& t, const PixelOrderPart& part, const double* c,
               const T* const* values, std::size_t n_frames, double* S, double* V, double* N, double* K,
               const Extra& extra = {}) {
  part_sums<kW, kSignal, kVariance, kNorms, kFrames, kDark, kVar, T>(t, part, {S, V, N, K}, nullptr, {}, c, values,
                                                                     n_frames, extra);
}

// part_sums for the outputs asked for: V when non-null, N and K when non-null
// (the same for both parts).
template <bool kW, std::size_t kFrames, bool kDark = false, Var kVar = Var::Poisson, class T = double>
void part_sums_of(const PixelOrderTable& t, const PixelOrderPart& a, PartSlots sa, const PixelOrderPart* b,
                  PartSlots sb, const double* c, const T* const* values, std::size_t n_frames, const Extra& e = {}) {
  if (sa.V && sa.N) part_sums<kW, true, true, true, kFrames, kDark, kVar, T>(t, a, sa, b, sb, c, values, n_frames, e);
  else if (sa.V) part_sums<kW, true, true, false, kFrames, kDark, kVar, T>(t, a, sa, b, sb, c, values, n_frames, e);
  else if (sa.N) part_sums<kW, true, false, true, kFrames, kDark, Var::Poisson, T>(t, a, sa, b, sb, c, values, n_frames, e);
  else part_sums<kW, true, false, false, kFrames, kDark, Var::Poisson, T>(t, a, sa, b, sb, c, values, n_frames, e);
}

// body.template operator()<kDark, kVar>() for the corrections of `px`; the
// variance source matters only with `errors`.
template <class Body>
void with_corrections(const PixelData& px, bool errors, Body&& body) {
  if (!px.has_corrections()) return body.template operator()<false, Var::Poisson>();
  auto var = [&]<bool kDark>() {
    if (!errors) return body.template operator()<kDark, Var::Poisson>();
    if (px.deviation_variance) return body.template operator()<kDark, Var::Deviation>();
    if (px.variance) return body.template operator()<kDark, Var::Given>();
    return body.template operator()<kDark, Var::Poisson>();
  };
  if (px.dark) var.template operator()<true>();
  else var.template operator()<false>();
}

std::size_t rows_of(const PixelOrderPart& part) { return part.row_end - part.row_begin; }

// Σ w²·dark_variance of a part's rows into dv (one per row), entries in pixel order.
template <bool kW>
void dark_variance_sums(const PixelOrderTable& t, const PixelOrderPart& part, const PixelData& px, double* dv) {
  // Var::Given reads no value: the variance array stands in for the frame.
  const double* values[] = {px.dark_variance};
  part_sums<kW, false, true, false, 1, false, Var::Given>(t, part, px.correction, values, 1, nullptr, dv, nullptr,
                                                          nullptr, Extra{nullptr, nullptr, px.dark_variance, nullptr});
}

// intensity[i] = S[i] / N[i] in place over n rows (0 where N is 0; a NaN N
// counts as non-zero). A cake has 180 000 rows, and one division at a time
// waits on the divider: two at a time, every quotient computed and the empty
// rows cleared by a mask (each quotient is still one correctly rounded
// division, so the bits are those of the scalar loop).
void divide_rows(double* intensity, const double* N, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) {
    const __m128d d = _mm_loadu_pd(N + i);
    const __m128d q = _mm_div_pd(_mm_loadu_pd(intensity + i), d);
    _mm_storeu_pd(intensity + i, _mm_and_pd(q, _mm_cmpneq_pd(d, _mm_setzero_pd())));
  }
#endif
  for (; i < n; ++i) intensity[i] = N[i] != 0.0 ? intensity[i] / N[i] : 0.0;
}

// The means of one frame with the series' norms: each part sums straight into
// its rows of the outputs (a part owns its rows), which then become the means
// in place, without per-call buffers of row sums or a copy out of them.
void single_frame_means(const PixelOrderTable& t, const PixelData& px, Values frame, const RowNorms& norms,
                        double* intensity, double* errors) {
  with_value_type(frame.type, [&]<class T>() {
    const T* values[] = {frame.as<T>()};
    with_weights(t, [&]<bool kW>() {
      with_corrections(px, errors != nullptr, [&]<bool kD, Var kV>() {
        for_each_part_pair(t, true, [&](const PixelOrderPart& a, const PixelOrderPart* b) {
          const PixelOrderPart* parts[2] = {&a, b};
          PartSlots slots[2];
          for (int j = 0; j < 2 && parts[j]; ++j) {
            const PixelOrderPart& part = *parts[j];
            double* S = intensity + part.row_begin;
            double* V = errors ? errors + part.row_begin : nullptr;
            std::fill(S, S + rows_of(part), 0.0);
            if (V) std::fill(V, V + rows_of(part), 0.0);
            slots[j] = {S, V, nullptr, nullptr};
          }
          part_sums_of<kW, 1, kD, kV, T>(t, a, slots[0], b, slots[1], px.correction, values, 1, extra_of(px));
          for (int j = 0; j < 2 && parts[j]; ++j) {
            const PixelOrderPart& part = *parts[j];
            const std::size_t m = rows_of(part), r0 = part.row_begin;
            const double* N = norms.N.data() + r0;
            if (errors) {
              // The dark's variance: the same Σ w²·dark_variance for every
              // frame, from the norms when they hold it.
              std::vector<double> DV;
              const double* dv = nullptr;
              if (kV == Var::Poisson && px.dark_variance) {
                if (!norms.dark_variance.empty()) {
                  dv = norms.dark_variance.data() + r0;
                } else {
                  DV.assign(m, 0.0);
                  dark_variance_sums<kW>(t, part, px, DV.data());
                  dv = DV.data();
                }
              }
              double* E = errors + r0;
              for (std::size_t i = 0; i < m; ++i) {
                const double Nr = N[i];
                const double Vr = dv ? E[i] + dv[i] : E[i];
                E[i] = Nr != 0.0 ? std::sqrt(std::fmax(Vr / (Nr * Nr), 0.0)) : 0.0;
              }
            }
            divide_rows(intensity + r0, N, m);
          }
        });
      });
    });
  });
}

PixelData unmasked(const PixelData& px) {
  PixelData open = px;
  open.mask = nullptr;
  return open;
}

}  // namespace

std::size_t PixelOrderTable::n_entries() const {
  std::size_t n = 0;
  for (const PixelOrderPart& part : parts) n += part.n_entries();
  return n;
}

std::size_t PixelOrderTable::entry_bytes() const {
  std::size_t n = 0;
  for (const PixelOrderPart& part : parts) {
    n += part.runs.size() * sizeof(PixelOrderRun) + part.code.size() + part.weight.size() * sizeof(double);
  }
  return n;
}

std::size_t largest_part_rows(const PixelOrderTable& t) {
  std::size_t m = 0;
  for (const PixelOrderPart& part : t.parts) m = std::max(m, rows_of(part));
  return m;
}

std::optional<PixelOrderTable> pixel_order_table(const Csr& t, std::size_t n_parts, std::size_t stride) {
  if (!rows_in_pixel_order(t)) return std::nullopt;
  const std::size_t n = t.n_rows();
  PixelOrderTable out;
  out.n_rows = n;
  out.weighted = t.has_weights();
  set_steps(out, stride);

  // Whole rows per part, about the same number of entries each.
  const std::size_t parts = n_parts ? n_parts : part_count();
  const std::size_t per_part = std::max<std::size_t>(1, (t.n_entries() + parts - 1) / parts);
  for (std::size_t r = 0; r < n;) {
    PixelOrderPart part;
    part.row_begin = r;
    const std::size_t start = t.row_ptr[r];
    do {
      ++r;
    } while (r < n && t.row_ptr[r + 1] - start <= per_part);
    part.row_end = r;
    out.parts.push_back(std::move(part));
  }

  const StepCodes codes(out);
  core::parallel_for_blocks(out.parts.size(), 1, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) {
      PixelOrderPart& part = out.parts[q];
      if (t.row_ptr[part.row_end] - t.row_ptr[part.row_begin] < std::numeric_limits<std::uint32_t>::max()) {
        fill_part<std::uint32_t>(t, out.weighted, codes, out.zero_step, part);
      } else {
        fill_part<std::uint64_t>(t, out.weighted, codes, out.zero_step, part);
      }
    }
  });
  return out;
}

PixelOrderTable without_masked(const PixelOrderTable& t, const std::uint8_t* mask) {
  PixelOrderTable out;
  out.n_rows = t.n_rows;
  out.weighted = t.weighted;
  out.step = t.step;
  out.zero_step = t.zero_step;
  out.parts.resize(t.parts.size());
  const StepCodes codes(out);
  for_each_part(t, [&](const PixelOrderPart& part) {
    PixelOrderPart& kept = out.parts[static_cast<std::size_t>(&part - t.parts.data())];
    kept.row_begin = part.row_begin;
    kept.row_end = part.row_end;
    PartWriter writer(kept, codes, out.zero_step);
    for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
      if (mask[p] != 0) return;
      writer.add(p, r);
      if (t.weighted) kept.weight.push_back(part.weight[k]);
    });
  });
  return out;
}

RowNorms row_norms(const PixelOrderTable& t, const PixelData& px) {
  if (px.mask) return row_norms(without_masked(t, px.mask), unmasked(px));
  RowNorms n;
  n.N.assign(t.n_rows, 0.0);
  n.K.assign(t.n_rows, 0.0);
  with_weights(t, [&]<bool kW>() {
    for_each_part(t, [&](const PixelOrderPart& part) {
      // Each part owns its rows: it sums straight into them.
      part_sums<kW, false, false, true, 1, false, Var::Poisson, double>(t, part, px.correction, nullptr, 1, nullptr, nullptr,
                                           n.N.data() + part.row_begin, n.K.data() + part.row_begin);
    });
  });
  if (px.dark_variance) {
    n.dark_variance.assign(t.n_rows, 0.0);
    with_weights(t, [&]<bool kW>() {
      for_each_part(t, [&](const PixelOrderPart& part) {
        dark_variance_sums<kW>(t, part, px, n.dark_variance.data() + part.row_begin);
      });
    });
  }
  return n;
}

void apply_means(const PixelOrderTable& t, const PixelData& px, std::span<const Values> frames,
                 const RowNorms* norms, std::span<double* const> intensity, std::span<double* const> errors) {
  if (px.mask) return apply_means(without_masked(t, px.mask), unmasked(px), frames, norms, intensity, errors);
  const std::size_t nf = frames.size();
  const bool with_errors = !errors.empty();
  if (nf == 1 && norms && !px.deviation_variance) {
    return single_frame_means(t, px, frames[0], *norms, intensity[0], with_errors ? errors[0] : nullptr);
  }
  with_value_type(common_value_type(frames), [&]<class T>() {
  const std::vector<const T*> values = typed_values<T>(frames);
  with_frames(nf, [&]<std::size_t kF>() {
    with_weights(t, [&]<bool kW>() {
      with_corrections(px, with_errors, [&]<bool kD, Var kV>() {
      // A single frame's pass adds into the same few rows entry after entry:
      // two parts in lockstep (for_each_entry_pair). Several frames already
      // spread their adds over one row per frame.
      for_each_part_pair(t, kF == 1, [&](const PixelOrderPart& a, const PixelOrderPart* b) {
        // Deviations from the mean need the mean: a second pass over the part.
        constexpr bool kDeviation = kV == Var::Deviation;
        struct Sums {
          std::vector<double> S, V, N, K;
        };
        const PixelOrderPart* parts[2] = {&a, b};
        Sums sums[2];
        PartSlots slots[2];
        for (int j = 0; j < 2 && parts[j]; ++j) {
          const std::size_t m = rows_of(*parts[j]);
          Sums& u = sums[j];
          u.S.assign(m * nf, 0.0);
          u.V.assign(with_errors ? m * nf : 0, 0.0);
          if (!norms) u.N.assign(m, 0.0), u.K.assign(m, 0.0);
          slots[j] = {u.S.data(), with_errors && !kDeviation ? u.V.data() : nullptr, norms ? nullptr : u.N.data(),
                      u.K.data()};
        }
        Extra extra = extra_of(px);
        part_sums_of<kW, kF, kD, kV, T>(t, a, slots[0], b, slots[1], px.correction, values.data(), nf, extra);
        for (int j = 0; j < 2 && parts[j]; ++j) {
          const PixelOrderPart& part = *parts[j];
          const std::size_t m = rows_of(part);
          std::vector<double>& S = sums[j].S;
          std::vector<double>& V = sums[j].V;
          const std::vector<double>& N = sums[j].N;
          if constexpr (kDeviation) {
            std::vector<double> mean(m * nf, 0.0);
            for (std::size_t i = 0; i < m; ++i) {
              const double Nr = norms ? norms->N[part.row_begin + i] : N[i];
              for (std::size_t f = 0; f < nf; ++f) mean[i * nf + f] = Nr != 0.0 ? S[i * nf + f] / Nr : 0.0;
            }
            extra.mean = mean.data();
            part_sums<kW, false, true, false, kF, kD, Var::Deviation, T>(t, part, px.correction, values.data(), nf,
                                                                     nullptr, V.data(), nullptr, nullptr, extra);
          }
          // The dark's variance: the same Σ w²·dark_variance for every frame, from the
          // series' norms when they hold it.
          const double* dv = nullptr;
          std::vector<double> DV;
          if (with_errors && kV == Var::Poisson && px.dark_variance) {
            if (norms && !norms->dark_variance.empty()) {
              dv = norms->dark_variance.data() + part.row_begin;
            } else {
              DV.assign(m, 0.0);
              dark_variance_sums<kW>(t, part, px, DV.data());
              dv = DV.data();
            }
          }
          for (std::size_t i = 0; i < m; ++i) {
            const std::size_t r = part.row_begin + i;
            const double Nr = norms ? norms->N[r] : N[i];
            for (std::size_t f = 0; f < nf; ++f) {
              if (Nr != 0.0) {  // a NaN normalisation counts as non-zero
                intensity[f][r] = S[i * nf + f] / Nr;
                if (with_errors) {
                  const double Vr = dv ? V[i * nf + f] + dv[i] : V[i * nf + f];
                  errors[f][r] = std::sqrt(std::fmax(Vr / (Nr * Nr), 0.0));
                }
              } else {
                intensity[f][r] = 0.0;
                if (with_errors) errors[f][r] = 0.0;
              }
            }
          }
        }
      });
      });
    });
  });
  });
}

void apply_means(const PixelOrderTable& t, const PixelData& px, const RowNorms* norms, double* intensity,
                 double* errors) {
  const Values values[] = {px.values};
  double* const out[] = {intensity};
  double* const err[] = {errors};
  apply_means(t, px, values, norms, out, errors ? std::span<double* const>(err) : std::span<double* const>());
}

void apply_raw(const PixelOrderTable& t, const PixelData& px, std::span<const Values> frames,
               const RowNorms* norms, std::span<pattern::RawResult1d* const> out) {
  if (px.mask) return apply_raw(without_masked(t, px.mask), unmasked(px), frames, norms, out);
  const std::size_t nf = frames.size();
  if (nf == 0) return;
  const bool variance = out[0]->variance.has_value();
  std::vector<double> N, K;
  if (norms) {
    N = norms->N;
    K = norms->K;
  } else {
    N.assign(t.n_rows, 0.0);
    K.assign(t.n_rows, 0.0);
  }
  for (pattern::RawResult1d* o : out) {
    o->signal.assign(t.n_rows, 0.0);
    if (variance) o->variance->assign(t.n_rows, 0.0);
  }
  with_value_type(common_value_type(frames), [&]<class T>() {
  const std::vector<const T*> values = typed_values<T>(frames);
  with_frames(nf, [&]<std::size_t kF>() {
    with_weights(t, [&]<bool kW>() {
      for_each_part(t, [&](const PixelOrderPart& part) {
        const std::size_t m = rows_of(part), b = part.row_begin;
        std::vector<double> S(m * nf, 0.0), V(variance ? m * nf : 0, 0.0);
        part_sums_of<kW, kF, false, Var::Poisson, T>(
            t, part, {S.data(), variance ? V.data() : nullptr, norms ? nullptr : N.data() + b, K.data() + b}, nullptr,
            {}, px.correction, values.data(), nf);
        for (std::size_t f = 0; f < nf; ++f) {
          for (std::size_t i = 0; i < m; ++i) {
            out[f]->signal[b + i] = S[i * nf + f];
            if (variance) (*out[f]->variance)[b + i] = V[i * nf + f];
          }
        }
      });
    });
  });
  });
  for (std::size_t f = 0; f + 1 < nf; ++f) {
    out[f]->normalization = N;
    out[f]->count = K;
  }
  out[nf - 1]->normalization = std::move(N);
  out[nf - 1]->count = std::move(K);
}

void apply_raw(const PixelOrderTable& t, const PixelData& px, const RowNorms* norms, pattern::RawResult1d& out) {
  const Values values[] = {px.values};
  pattern::RawResult1d* const outs[] = {&out};
  apply_raw(t, px, values, norms, outs);
}

void apply_spread(const PixelOrderTable& t, const PixelData& px, std::span<const Values> frames,
                  bool with_errors, std::span<pattern::Result1d* const> out) {
  if (px.mask) return apply_spread(without_masked(t, px.mask), unmasked(px), frames, with_errors, out);
  const std::size_t nf = frames.size();
  for (pattern::Result1d* o : out) {
    o->intensity.assign(t.n_rows, 0.0);
    o->azimuthal_std.emplace(t.n_rows, std::numeric_limits<double>::quiet_NaN());
    if (with_errors) o->errors.emplace(t.n_rows, 0.0);
  }
  const double* c = px.correction;
  with_value_type(common_value_type(frames), [&]<class T>() {
  const std::vector<const T*> values = typed_values<T>(frames);
  for_each_part(t, [&](const PixelOrderPart& part) {
    const std::size_t m = rows_of(part);
    // Per row and frame (at i·nf + f): the shift K0 (first usable value),
    // Σ w·I, U = Σ u, Σ w²·var, D = Σ u·(x − K0), then M2 = Σ u·((x − K0) − m)²
    // in a second pass.
    std::vector<double> K0(m * nf), signal(m * nf, 0.0), U(m * nf, 0.0), var(m * nf, 0.0), D(m * nf, 0.0),
        M2(m * nf, 0.0), mean(m * nf, 0.0);
    std::vector<std::uint8_t> any(m * nf, 0);
    auto weight = [&](std::size_t k) { return t.weighted ? part.weight[k] : 1.0; };
    for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
      const double w = weight(k);
      for (std::size_t f = 0; f < nf; ++f) {
        const double I = pixel_value(values[f], p);
        double x;
        if (!detail::spread_value(w, c[p], I, x)) continue;
        const std::size_t s = r * nf + f;
        if (!any[s]) {
          K0[s] = x;
          any[s] = 1;
        }
        const double u = c[p] * w;
        signal[s] += w * I;
        U[s] += u;
        if (with_errors) var[s] += (w * w) * poisson_variance(I);
        D[s] += u * (x - K0[s]);
      }
    });
    for (std::size_t s = 0; s < m * nf; ++s) mean[s] = any[s] ? D[s] / U[s] : 0.0;
    for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t r) {
      const double w = weight(k);
      for (std::size_t f = 0; f < nf; ++f) {
        double x;
        if (!detail::spread_value(w, c[p], pixel_value(values[f], p), x)) continue;
        const std::size_t s = r * nf + f;
        const double d = (x - K0[s]) - mean[s];
        M2[s] += (c[p] * w) * (d * d);
      }
    });
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t f = 0; f < nf; ++f) {
        const std::size_t s = i * nf + f;
        if (!any[s]) continue;  // no usable entry: intensity 0, error 0, spread NaN
        const std::size_t r = part.row_begin + i;
        pattern::Result1d& o = *out[f];
        o.intensity[r] = signal[s] / U[s];
        if (std::isfinite(M2[s])) {
          (*o.azimuthal_std)[r] = std::sqrt(std::fmax(M2[s] / U[s], 0.0));
        } else {
          // Overflowed: the row's entries once more, scaled (rare; see spread_by_scaling).
          (*o.azimuthal_std)[r] = detail::spread_by_scaling(
              [&](auto&& g) {
                for_each_entry(t, part, [&](std::size_t k, PixelIndex p, std::uint32_t row) {
                  double x;
                  if (row == i && detail::spread_value(weight(k), c[p], pixel_value(values[f], p), x)) g(x, c[p] * weight(k));
                });
              },
              U[s]);
        }
        if (with_errors) (*o.errors)[r] = std::sqrt(std::fmax(var[s], 0.0)) / U[s];
      }
    }
  });
  });
}

void apply_spread(const PixelOrderTable& t, const PixelData& px, bool errors, pattern::Result1d& out) {
  const Values values[] = {px.values};
  pattern::Result1d* const outs[] = {&out};
  apply_spread(t, px, values, errors, outs);
}

}  // namespace velquist::lut
