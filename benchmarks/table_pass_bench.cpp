// Per-frame cost of applying each table method's table to a 2048 × 2048
// frame (1-D 1000 bins, 2-D 500 × 360), against the time it takes just to
// read the frame and the table at the memory bandwidth measured in the same
// run; then the same for a series of 8 frames through integrate_many, which
// reads the table once per pass of several frames.
//
//   cmake --build <build dir> --target table_pass_bench && <build dir>/table_pass_bench [runs] [threads] [errors]
//
// Times are medians of `runs` calls (default 15) after the call that builds
// the table. "read bound" = (image bytes + table bytes) / bandwidth, the
// table counted as stored for applying it (its per-row normalisation is
// computed once per series and not counted). The bandwidth is the best of a
// few parallel plain sums over 1 GiB.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "benchmarks/bench_detector.hpp"
#include "benchmarks/bench_timing.hpp"
#include "core/pool.hpp"
#include "integration/cache.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace vi = velquist::integration;
namespace lut = velquist::lut;

using velquist::bench::median_ms;
using velquist::bench::Timing;

// Bytes per second of a parallel sum over 1 GiB, best of five.
double read_bandwidth() {
  std::vector<double> a(std::size_t{1} << 27, 1.0);
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  double best = 0.0, total = 0.0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    total += velquist::core::ordered_reduce(
        a.size(), kBlock, 0.0,
        [&](std::size_t b, std::size_t e) {
          // Four sums, so that the adds do not wait on each other.
          double s[4] = {0, 0, 0, 0};
          for (std::size_t k = b; k < e; k += 4) {
            for (int j = 0; j < 4; ++j) s[j] += a[k + j];
          }
          return s[0] + s[1] + s[2] + s[3];
        },
        [](double x, double y) { return x + y; });
    const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(a.size() * sizeof(double)) / sec);
  }
  if (total != 5.0 * static_cast<double>(a.size())) std::printf("(sum check failed)\n");
  return best;
}

// Entries and stored bytes of a prepared table's applying form.
template <class Prepared>
std::pair<std::size_t, std::size_t> table_size(const Prepared& p) {
  std::size_t entries = 0, bytes = 0;
  const auto& order = [&]() -> const auto& {
    if constexpr (requires { p.pixel_order->parts; }) return *p.pixel_order;  // optional in older versions
    else return p.pixel_order;
  }();
  for (const auto& part : order.parts) {
    if constexpr (requires { part.code; }) {
      entries += part.code.size();
      bytes += part.runs.size() * sizeof(part.runs[0]) + part.code.size() + part.weight.size() * 8;
    } else {
      entries += part.pixel.size();
      bytes += part.pixel.size() * 4 + part.row.size() * 4 + part.weight.size() * 8;
    }
  }
  return {entries, bytes};
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kSide = 2048;
  constexpr std::size_t kSeries = 8;
  // Arguments: [runs] [pool threads] [errors: 1 to ask for standard errors too].
  const int runs = argc > 1 ? std::stoi(argv[1]) : 15;
  if (argc > 2) velquist::core::set_pool_threads(static_cast<std::size_t>(std::stoul(argv[2])));
  const bool errors = argc > 3 && std::string(argv[3]) == "1";
  const std::size_t n_pixels = kSide * kSide;

  std::vector<std::vector<double>> frames(kSeries, std::vector<double>(n_pixels));
  for (std::size_t f = 0; f < kSeries; ++f) {
    for (std::size_t p = 0; p < n_pixels; ++p) frames[f][p] = 100.0 + 50.0 * std::sin(0.001 * p + f);
  }
  std::vector<vi::ImageSlice> images;
  for (const auto& f : frames) images.push_back({f, kSide, kSide});

  const double bw = read_bandwidth();
  std::printf("table passes%s, %zu x %zu pixels, %zu pool threads, median of %d runs\n",
              errors ? " with errors" : "", kSide, kSide, velquist::core::pool_num_threads(), runs);
  std::printf("read bandwidth %.1f GB/s; image read alone %.2f ms\n\n", bw / 1e9, 8.0 * n_pixels / bw * 1e3);
  std::printf("%-26s %8s %7s %9s %9s %9s %6s %10s %10s %6s\n", "table", "entries", "B/entry", "bound ms", "wall ms",
              "cpu ms", "ratio", "series wall", "series cpu", "ratio");

  struct Method {
    const char* name;
    vi::IntegrationMethod method;
  };
  const Method methods[] = {{"counting", {vi::MethodKind::Counting, 0}},
                            {"pixel_split", {vi::MethodKind::PixelSplit, 0}},
                            {"supersampled", {vi::MethodKind::Supersampled, 5}}};
  for (const Method& m : methods) {
    for (bool cake : {false, true}) {
      vi::IntegratorCore core(velquist::bench::detector());
      core.method = m.method;
      const vi::Request req = cake ? vi::Request::of_cake(500, 360, errors) : vi::Request::pattern(1000, errors);
      vi::integrate(core, images[0], req);  // builds the table
      const std::uint64_t gen = core.with_geometry([](const vi::GeometryState& g) { return g.generation; });
      std::pair<std::size_t, std::size_t> size;
      if (cake) {
        size = table_size(*core.lut_2d().find(vi::lut_2d_key(core, 500, 360, std::nullopt), gen));
      } else {
        size = table_size(*core.lut_1d().find(vi::lut_1d_key(core, 1000), gen));
      }
      const Timing one = median_ms(runs, [&] { vi::integrate(core, images[0], req); });
      const Timing many = median_ms(std::max(3, runs / 4), [&] { vi::integrate_many(core, images, req); });
      const double bound = (8.0 * n_pixels + static_cast<double>(size.second)) / bw * 1e3;
      // A series reads its table once per pass, at most kSeries frames: at
      // best the image alone.
      const double image_bound = 8.0 * n_pixels / bw * 1e3;
      const std::string name = std::string(m.name) + (cake ? " 2d 500x360" : " 1d 1000");
      const double series_wall = many.wall_ms / kSeries, series_cpu = many.cpu_ms / kSeries;
      std::printf("%-26s %8zu %7.2f %9.2f %9.2f %9.2f %6.2f %10.2f %10.2f %6.2f\n", name.c_str(), size.first,
                  static_cast<double>(size.second) / static_cast<double>(size.first), bound, one.wall_ms, one.cpu_ms,
                  one.wall_ms / bound, series_wall, series_cpu, series_wall / image_bound);
    }
  }
  std::printf("\nratio: wall ms per frame over the read bound; series: ms per frame of %zu frames through\n"
              "integrate_many, ratio over the image read alone (the table's share is spread over the frames\n"
              "of a pass); cpu: process CPU time of all threads per frame\n", kSeries);
  return 0;
}
