#pragma once
// Timing for the C++ benchmarks: the median wall time and the median process
// CPU time (all threads) of a few calls. On a machine shared with other work
// the CPU time is the steadier figure, and CPU time / threads is the wall
// time an idle machine would give.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace velquist::bench {

inline double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

struct Timing {
  double wall_ms;  // median
  double cpu_ms;   // median
};

template <class F>
Timing median_ms(int runs, F&& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    f();
    cpu.push_back(cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace velquist::bench
