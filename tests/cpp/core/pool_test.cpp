#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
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

// True when `threads` distinct threads run inside the arena at once (each
// waits, up to a deadline, for the others to arrive).
bool all_threads_arrive(core::Arena& arena, int threads) {
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  arena.execute([&] {
    oneapi::tbb::parallel_for(0, threads, 1, [&](int) {
      arrived.fetch_add(1);
      while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
  });
  return arrived.load() == threads && std::chrono::steady_clock::now() < deadline;
}

TEST(ArenaLease, PoolsLeasedTogetherEachGetTheirThreadsSilently) {
  // More threads in all than the machine has cores: oneTBB's default limit
  // would run them short and say so on stderr.
  const int pools = 3, threads = 3;
  std::atomic<int> complete{0};
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < pools; ++w) {
      workers.emplace_back([&] {
        core::ArenaLease lease = core::lease_arena(threads);
        if (all_threads_arrive(*lease, threads)) complete.fetch_add(1);
      });
    }
    for (auto& t : workers) t.join();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(complete.load(), pools);
}

TEST(ArenaLease, ArenasAreReusedAcrossLeases) {
  const core::ArenaCacheStats before = core::arena_cache_stats();
  for (int call = 0; call < 2000; ++call) {
    core::ArenaLease a = core::lease_arena(2);
    core::ArenaLease b = core::lease_arena(2);  // held at the same time: a second arena
    core::ArenaLease c = core::lease_arena(1);  // another size: its own arena
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(c->max_concurrency(), 1);
  }
  const core::ArenaCacheStats after = core::arena_cache_stats();
  EXPECT_LE(after.created - before.created, 3u);
  EXPECT_EQ(after.idle, before.idle + (after.created - before.created));
}

TEST(ArenaLease, RefusesSizesOutsideTheLimit) {
  EXPECT_THROW(core::lease_arena(0), velquist::InvalidValue);
  EXPECT_THROW(core::lease_arena(core::kMaxPoolThreads + 1), velquist::InvalidValue);
}

}  // namespace
