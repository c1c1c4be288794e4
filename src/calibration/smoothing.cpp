#include "calibration/detail/smoothing.hpp"

#include "core/error.hpp"

namespace velquist::calibration::detail {

namespace {

// Runs in the hot loop of every peak search: measure before changing.
//
// The loop bodies below are written once, over a vector of W doubles (GCC's
// vector extension), and inlined into one wrapper per instruction set: W = 2
// for the baseline (SSE2), 4 for AVX2, 8 for AVX-512F. Lanes are independent
// outputs, so the vector width never changes what an output sums, nor in
// which order. Four vectors side by side give enough independent additions to
// hide their latency. The project builds with -ffp-contract=off, so no
// multiply and add are fused, in any target.
template <std::size_t W>
struct VecOf {
  typedef double type __attribute__((vector_size(W * sizeof(double))));
  // The same, at any double's address (loads and stores need no alignment).
  typedef double at_double __attribute__((vector_size(W * sizeof(double)), aligned(alignof(double)), may_alias));
};

// W doubles from p on, as one vector (a reference: vectors are never passed
// by value between functions, whose calling convention depends on the target).
template <std::size_t W>
[[gnu::always_inline]] inline const typename VecOf<W>::at_double& load(const double* p) {
  return *reinterpret_cast<const typename VecOf<W>::at_double*>(p);
}

template <std::size_t W>
[[gnu::always_inline]] inline typename VecOf<W>::at_double& store(double* p) {
  return *reinterpret_cast<typename VecOf<W>::at_double*>(p);
}

constexpr std::size_t kVectors = 4;

// Blocks of 4·W outputs at 0, 4·W, 2·4·W, ..., the last one moved back to
// end at n (it then recomputes a few outputs, to the same bits) so that no
// output is left to a slow scalar loop; n ≥ 4·W.
template <std::size_t W, class Block>
[[gnu::always_inline]] inline void for_each_block(std::size_t n, Block block) {
  constexpr std::size_t kBlock = kVectors * W;
  for (std::size_t k = 0; k < n; k += kBlock) block(k + kBlock <= n ? k : n - kBlock);
}

// Sums of the 4·W outputs from out on; tap i of output l reads line[i + l].
template <std::size_t W>
[[gnu::always_inline]] inline void line_block(const double* line, const double* w, std::size_t taps,
                                              double* out) {
  using V = typename VecOf<W>::type;
  V s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i < taps; ++i) {
    const double wi = w[i];
    const double* p = line + i;
    s0 += wi * load<W>(p);
    s1 += wi * load<W>(p + W);
    s2 += wi * load<W>(p + 2 * W);
    s3 += wi * load<W>(p + 3 * W);
  }
  store<W>(out) = s0;
  store<W>(out + W) = s1;
  store<W>(out + 2 * W) = s2;
  store<W>(out + 3 * W) = s3;
}

template <std::size_t W>
[[gnu::always_inline]] inline void line_body(const double* line, const double* w, std::size_t taps,
                                             double* out, std::size_t n) {
  if (n < kVectors * W) {
    for (std::size_t k = 0; k < n; ++k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < taps; ++i) sum += w[i] * line[k + i];
      out[k] = sum;
    }
    return;
  }
  for_each_block<W>(n, [&](std::size_t k) { line_block<W>(line + k, w, taps, out + k); });
}

template <std::size_t W>
[[gnu::always_inline]] inline void line_skipping_body(const double* value, const double* present,
                                                      const std::size_t* missing_before, const double* w,
                                                      std::size_t taps, double* out, std::size_t n) {
  using V = typename VecOf<W>::type;
  constexpr std::size_t kBlock = kVectors * W;
  const auto finish = [&](std::size_t k, double sum, double weight) {
    const bool skipped = missing_before[k + taps] != missing_before[k];
    out[k] = skipped ? sum / weight : sum;
  };
  if (n < kBlock) {
    for (std::size_t k = 0; k < n; ++k) {
      double sum = 0.0, weight = 0.0;
      for (std::size_t i = 0; i < taps; ++i) {
        sum += w[i] * value[k + i];
        weight += w[i] * present[k + i];
      }
      finish(k, sum, weight);
    }
    return;
  }
  for_each_block<W>(n, [&](std::size_t k) {
    // No output of the block misses a tap: the weights would go unused.
    if (missing_before[k + kBlock - 1 + taps] == missing_before[k]) {
      line_block<W>(value + k, w, taps, out + k);
      return;
    }
    V s0{}, s1{}, s2{}, s3{}, p0{}, p1{}, p2{}, p3{};
    for (std::size_t i = 0; i < taps; ++i) {
      const double wi = w[i];
      const double* v = value + k + i;
      const double* p = present + k + i;
      s0 += wi * load<W>(v);
      s1 += wi * load<W>(v + W);
      s2 += wi * load<W>(v + 2 * W);
      s3 += wi * load<W>(v + 3 * W);
      p0 += wi * load<W>(p);
      p1 += wi * load<W>(p + W);
      p2 += wi * load<W>(p + 2 * W);
      p3 += wi * load<W>(p + 3 * W);
    }
    double sum[kBlock], weight[kBlock];
    store<W>(sum) = s0;
    store<W>(sum + W) = s1;
    store<W>(sum + 2 * W) = s2;
    store<W>(sum + 3 * W) = s3;
    store<W>(weight) = p0;
    store<W>(weight + W) = p1;
    store<W>(weight + 2 * W) = p2;
    store<W>(weight + 3 * W) = p3;
    for (std::size_t l = 0; l < kBlock; ++l) finish(k + l, sum[l], weight[l]);
  });
}

// A strip of 4·W columns at a time, down all output rows: the taps of one
// output row are the rows of the next one but one, so a strip's working set
// (taps × 4·W doubles) stays in the first-level cache while the strip is
// walked, and each source row is fetched from memory once per strip.
template <std::size_t W>
[[gnu::always_inline]] inline void rows_body(const double* const* rows, const double* w, std::size_t taps,
                                             double* out, std::size_t n_rows, std::size_t cols) {
  using V = typename VecOf<W>::type;
  constexpr std::size_t kAhead = 4, kBlockBytes = kVectors * W * sizeof(double);
  if (cols < kVectors * W) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        double sum = 0.0;
        for (std::size_t i = 0; i < taps; ++i) {
          if (rows[r + i]) sum += w[i] * rows[r + i][c];
        }
        out[r * cols + c] = sum;
      }
    }
    return;
  }
  for_each_block<W>(cols, [&](std::size_t c) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double* const* src = rows + r;
      // The strip of the row that comes in a few output rows later, which is
      // not cached yet: rows lie too far apart for the hardware to guess it.
      if (r + kAhead < n_rows && src[taps - 1 + kAhead]) {
        const char* next = reinterpret_cast<const char*>(src[taps - 1 + kAhead] + c);
        for (std::size_t b = 0; b < kBlockBytes; b += 64) __builtin_prefetch(next + b);
        __builtin_prefetch(next + kBlockBytes - 1);
      }
      V s0{}, s1{}, s2{}, s3{};
      for (std::size_t i = 0; i < taps; ++i) {
        if (!src[i]) continue;
        const double wi = w[i];
        const double* p = src[i] + c;
        s0 += wi * load<W>(p);
        s1 += wi * load<W>(p + W);
        s2 += wi * load<W>(p + 2 * W);
        s3 += wi * load<W>(p + 3 * W);
      }
      double* dst = out + r * cols + c;
      store<W>(dst) = s0;
      store<W>(dst + W) = s1;
      store<W>(dst + 2 * W) = s2;
      store<W>(dst + 3 * W) = s3;
    }
  });
}

// One set of wrappers per instruction set. Only these functions carry the
// target attribute: everything they call out of line (nothing, in practice)
// stays baseline code, so no AVX instruction can leak into code that runs on
// a CPU without it.
#define VELQUIST_SMOOTHING_KERNELS(name, target_attr, width)                                              \
  target_attr void line_##name(const double* line, const double* w, std::size_t taps, double* out,       \
                               std::size_t n) {                                                          \
    line_body<width>(line, w, taps, out, n);                                                             \
  }                                                                                                      \
  target_attr void line_skipping_##name(const double* value, const double* present,                      \
                                        const std::size_t* missing_before, const double* w,              \
                                        std::size_t taps, double* out, std::size_t n) {                  \
    line_skipping_body<width>(value, present, missing_before, w, taps, out, n);                          \
  }                                                                                                      \
  target_attr void rows_##name(const double* const* rows, const double* w, std::size_t taps, double* out, \
                               std::size_t n_rows, std::size_t cols) {                                   \
    rows_body<width>(rows, w, taps, out, n_rows, cols);                                                  \
  }                                                                                                      \
  constexpr SmoothingKernels name##_kernels{line_##name, line_skipping_##name, rows_##name};

VELQUIST_SMOOTHING_KERNELS(baseline, , 2)
// The wider builds exist on x86 only; elsewhere the baseline serves alone.
#if defined(__x86_64__) || defined(__i386__)
#define VELQUIST_SMOOTHING_X86 1
VELQUIST_SMOOTHING_KERNELS(avx2, __attribute__((target("avx2"))), 4)
VELQUIST_SMOOTHING_KERNELS(avx512f, __attribute__((target("avx512f"))), 8)
#endif

#undef VELQUIST_SMOOTHING_KERNELS

}  // namespace

bool isa_supported(Isa isa) {
  if (isa == Isa::baseline) return true;
#ifdef VELQUIST_SMOOTHING_X86
  __builtin_cpu_init();
  if (isa == Isa::avx2) return __builtin_cpu_supports("avx2");
  if (isa == Isa::avx512f) return __builtin_cpu_supports("avx512f");
#endif
  return false;
}

Isa best_isa() {
  static const Isa best = isa_supported(Isa::avx512f) ? Isa::avx512f
                          : isa_supported(Isa::avx2)  ? Isa::avx2
                                                      : Isa::baseline;
  return best;
}

const SmoothingKernels& smoothing_kernels(Isa isa) {
  if (!isa_supported(isa)) throw InternalError("smoothing kernels for an instruction set this CPU lacks");
#ifdef VELQUIST_SMOOTHING_X86
  if (isa == Isa::avx2) return avx2_kernels;
  if (isa == Isa::avx512f) return avx512f_kernels;
#endif
  return baseline_kernels;
}

}  // namespace velquist::calibration::detail
