#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/pool.hpp"

namespace {

namespace core = velquist::core;

TEST(Pool, InPoolRunsInsideTheCurrentArena) {
  velquist::core::Arena arena(1);
  std::size_t seen = 0;
  arena.execute([&] { seen = core::pool_num_threads(); });
  EXPECT_EQ(seen, 1u);
}

TEST(Pool, LeavingAnArenaLeavesItForGood) {
  // After running in the process-wide pool the thread is outside every arena
  // again, and its next parallel call enters the process-wide pool once more.
  const std::size_t global = core::pool_num_threads();
  std::size_t inside = 0;
  core::in_pool([&] { inside = core::pool_num_threads(); });
  EXPECT_FALSE(core::inside_arena());
  EXPECT_EQ(inside, global);
  core::Arena small(1);
  small.execute([&] { core::in_pool([&] { inside = core::pool_num_threads(); }); });
  EXPECT_EQ(inside, 1u);  // nested calls stay in the arena they run in
  EXPECT_EQ(core::pool_num_threads(), global);
}

TEST(Pool, OrderedReduceIsIndependentOfThreadCount) {
  // A sum whose value depends on the order of additions.
  std::vector<double> v(100003);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / (1.0 + static_cast<double>(i % 977)) * (i % 2 ? 1e8 : 1e-8);
  auto reduce = [&] {
    return core::ordered_reduce(
        v.size(), 1024, 0.0,
        [&](std::size_t b, std::size_t e) { return std::accumulate(v.begin() + b, v.begin() + e, 0.0); },
        [](double a, double b) { return a + b; });
  };
  velquist::core::Arena one(1), two(2);
  double a = 0, b = 0;
  one.execute([&] { a = reduce(); });
  two.execute([&] { b = reduce(); });
  EXPECT_EQ(a, b);
}

TEST(Pool, ParallelForVisitsEveryIndexOnce) {
  std::vector<int> hits(50000, 0);
  core::parallel_for_blocks(hits.size(), 100, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) ++hits[i];
  });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(hits.size()));
}

}  // namespace
