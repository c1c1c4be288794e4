// Time to build an integrator's geometry state for a 2048 × 2048 detector
// with 1 and 2 pool threads, against the time to merely write the same number
// of bytes into fresh memory with the same threads (the floor for any build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "core/pool.hpp"
#include "integration/integrator_core.hpp"
#include "benchmarks/bench_detector.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

using velquist::bench::detector;

}  // namespace

int main() {
  constexpr std::size_t kSide = 2048, kPixels = kSide * kSide;
  constexpr std::size_t kArrays = 2;  // radial, correction: what the state keeps
  constexpr int kRuns = 7;
  oneapi::tbb::global_control allow(oneapi::tbb::global_control::max_allowed_parallelism, 2);

  std::printf("geometry state of %zu x %zu pixels (%zu arrays, %.0f MB), median of %d runs\n", kSide,
              kSide, kArrays, kArrays * kPixels * 8 / 1e6, kRuns);
  std::printf("%-8s %14s %14s %8s\n", "threads", "build [ms]", "write [ms]", "ratio");
  for (int threads : {1, 2}) {
    velquist::core::Arena arena(threads);
    double build = 0, write = 0;
    arena.execute([&] {
      build = median_ms(kRuns, [&] {
        velquist::integration::IntegratorCore core(detector());
        core.polarization_factor = 0.99;
        core.ensure_geometry(kSide, kSide);
      });
      write = median_ms(kRuns, [&] {
        // Fresh memory written once, in parallel on the same threads.
        std::vector<std::unique_ptr<double[]>> arrays;
        for (std::size_t k = 0; k < kArrays; ++k) {
          arrays.emplace_back(new double[kPixels]);
          double* a = arrays.back().get();
          velquist::core::parallel_for_blocks(kPixels, 1 << 16, [&](std::size_t b, std::size_t e) {
            std::fill(a + b, a + e, 1.0);
          });
        }
      });
    });
    std::printf("%-8d %14.1f %14.1f %8.1f\n", threads, build, write, build / write);
  }
  return 0;
}
