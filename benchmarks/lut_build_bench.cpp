// Time to build each lookup table for a 2048 × 2048 detector (distance 0.2 m,
// 75 µm pixels, beam centre in the middle, small tilt, λ = 1 Å), in the
// process-wide pool, median of a few runs. The corner geometry, which the
// pixel-splitting builders compute first, is also timed on its own.
//
// Besides the wall time, the process CPU time per build (all threads) is
// printed: on a machine shared with other work it is the steadier figure,
// and CPU time / threads is the wall time an idle machine would give.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/pool.hpp"
#include "geometry/geometry.hpp"
#include "integration/cache.hpp"
#include "integration/integrator_core.hpp"
#include "lut/builders.hpp"
#include "lut/detail/estimate.hpp"
#include "benchmarks/bench_detector.hpp"
#include "benchmarks/bench_timing.hpp"

namespace {

namespace lut = velquist::lut;

using velquist::bench::median_ms;
using velquist::bench::Timing;
using velquist::bench::detector;

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kSide = 2048;
  // Arguments: [runs] [substring of the table names to run].
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  velquist::integration::IntegratorCore core(detector());
  core.ensure_geometry(kSide, kSide);
  core.with_geometry([&](const velquist::integration::GeometryState& g) {
    // The geometry state keeps no χ array: pixel splitting computes the few
    // centre values it needs, and the builds that read every pixel's χ
    // (counting and supersampled 2-D, marked "+ chi") get an array computed
    // for the build and freed after it, as the cache's builds do. The cost
    // of that array alone is the row "pixel-centre chi".
    const lut::PixelGeometry geo = velquist::integration::pixel_geometry(g, core.poni, core.unit());
    const auto with_chi = [&](auto&& build) {
      const std::vector<double> chi = velquist::geometry::pixel_centre_chi(core.poni, g.rows, g.cols);
      return build(velquist::integration::pixel_geometry(g, core.poni, core.unit(), chi));
    };
    std::size_t entries = 0;
    struct Case {
      const char* name;
      std::function<std::size_t()> build;
    };
    // The size estimates every build makes before it allocates, on corners
    // computed beforehand: their cost against the builds below.
    const lut::CornerGeometry corners = lut::corner_geometry(geo);
    const std::vector<Case> cases = {
        {"corner geometry", [&] { return lut::corner_geometry(geo).radial.size(); }},
        {"estimate 1d (1000)",
         [&] {
           const double step = 1e-3;
           return static_cast<std::size_t>(lut::detail::sum_over_pixels(geo.rows, geo.cols, [&](std::size_t j, std::size_t k) {
             const lut::detail::CornerExtent e = lut::detail::corner_radial_extent(corners, j, k);
             return lut::detail::bins_reached(e.min, e.max, 0.0, step, 1000);
           }));
         }},
        {"estimate 2d (500x360)",
         [&] {
           return static_cast<std::size_t>(lut::detail::sum_over_quads(corners, geo, [&](const lut::detail::PixelQuad& q, std::size_t) {
             return lut::detail::bins_reached(q.x_min, q.x_max, 0.0, 2e-3, 500) *
                    lut::detail::span_bins(q.y_min, q.y_max, -3.15, 0.0175);
           }));
         }},
        {"pixel-centre chi", [&] { return velquist::geometry::pixel_centre_chi(core.poni, g.rows, g.cols).size(); }},
        {"pixel split 1d (10000)",
         [&] { return lut::build_pixel_split_1d(geo, 10000, std::nullopt, &corners).n_entries(); }},
        {"pixel split 1d (1000)", [&] { return lut::build_pixel_split_1d(geo, 1000, std::nullopt).n_entries(); }},
        {"pixel split 2d (500x360)",
         [&] { return lut::build_pixel_split_2d(geo, 500, 360, std::nullopt).n_entries(); }},
        {"counting 1d (1000)", [&] { return lut::build_counting_1d(geo, 1000, std::nullopt).n_entries(); }},
        {"counting 2d (500x360) + chi",
         [&] { return with_chi([](const lut::PixelGeometry& gg) { return lut::build_counting_2d(gg, 500, 360, std::nullopt).n_entries(); }); }},
        {"supersampled 1d (1000, n_ss 5)",
         [&] { return lut::build_supersampled_1d(geo, 1000, 5, std::nullopt).n_entries(); }},
        {"supersampled 2d (500x360, n_ss 5) + chi",
         [&] { return with_chi([](const lut::PixelGeometry& gg) { return lut::build_supersampled_2d(gg, 500, 360, 5, std::nullopt).n_entries(); }); }},
    };
    // The rearrangement into the form the kernels apply (pixel order), which
    // a user waits for after every build: timed on a copy of a built table
    // (the copy is included, the same in every version).
    const lut::Lut1d split_1d = lut::build_pixel_split_1d(geo, 1000, std::nullopt, &corners);
    const lut::Lut2d split_2d = lut::build_pixel_split_2d(geo, 500, 360, std::nullopt, &corners);
    const lut::Lut1d ss_1d = lut::build_supersampled_1d(geo, 1000, 5, std::nullopt);
    using velquist::integration::PreparedLut;
    const std::vector<Case> orders = {
        {"pixel order: pixel split 1d (1000)",
         [&] { return PreparedLut<lut::Lut1d>(lut::Lut1d(split_1d)).table.n_rows(); }},
        {"pixel order: pixel split 2d (500x360)",
         [&] { return PreparedLut<lut::Lut2d>(lut::Lut2d(split_2d)).table.n_rows(); }},
        {"pixel order: supersampled 1d (1000)",
         [&] { return PreparedLut<lut::Lut1d>(lut::Lut1d(ss_1d)).table.n_rows(); }},
    };
    std::printf("lookup-table builds, %zu x %zu pixels, %zu pool threads, median of %d runs\n", kSide,
                kSide, velquist::core::pool_num_threads(), runs);
    std::printf("%-36s %12s %12s %12s\n", "table", "wall [ms]", "cpu [ms]", "entries");
    std::vector<Case> all = cases;
    all.insert(all.end(), orders.begin(), orders.end());
    for (const Case& c : all) {
      if (std::string(c.name).find(only) == std::string::npos) continue;
      const Timing t = median_ms(runs, [&] { entries = c.build(); });
      std::printf("%-36s %12.1f %12.1f %12zu\n", c.name, t.wall_ms, t.cpu_ms, entries);
    }
    return 0;
  });
  return 0;
}
