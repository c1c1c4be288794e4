// Stopping long operations: the caller's flag reaches every pool thread of a
// parallel loop, and a stopped loop throws instead of returning half done.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pool.hpp"
#include "core/stop.hpp"

namespace {

namespace core = velquist::core;

TEST(Stop, EveryBlockOfAParallelLoopSeesTheCallersFlag) {
  core::StopFlag flag;
  const core::StopScope scope(&flag);
  std::atomic<int> seen{0}, foreign{0};
  core::parallel_for_blocks(4096, 1, [&](std::size_t, std::size_t) {
    ++seen;
    if (core::current_stop_flag() != &flag) ++foreign;
  });
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
}

TEST(Stop, ScopesNestAndRestore) {
  core::StopFlag outer, inner;
  EXPECT_EQ(core::current_stop_flag(), nullptr);
  {
    const core::StopScope a(&outer);
    {
      const core::StopScope b(&inner);
      EXPECT_EQ(core::current_stop_flag(), &inner);
    }
    EXPECT_EQ(core::current_stop_flag(), &outer);
  }
  EXPECT_EQ(core::current_stop_flag(), nullptr);
}

TEST(Stop, ARequestFromAnotherThreadEndsALoopEarly) {
  core::StopFlag flag;
  const core::StopScope scope(&flag);
  std::atomic<std::size_t> done{0};
  constexpr std::size_t kBlocks = 100000;
  EXPECT_THROW(core::parallel_for_blocks(kBlocks, 1,
                                         [&](std::size_t b, std::size_t e) {
                                           if (done.fetch_add(e - b) >= 64) flag.request();
                                           std::this_thread::yield();
                                         }),
               core::Stopped);
  EXPECT_LT(done.load(), kBlocks);
  // A requested flag stops even a loop too short to be split.
  EXPECT_THROW(core::parallel_for_blocks(1, 8, [](std::size_t, std::size_t) {}), core::Stopped);
}

TEST(Stop, ArenaExecuteCarriesTheFlag) {
  core::StopFlag flag;
  const core::StopScope scope(&flag);
  core::Arena arena(1);
  const core::StopFlag* inside = nullptr;
  arena.execute([&] { inside = core::current_stop_flag(); });
  EXPECT_EQ(inside, &flag);
}

}  // namespace
