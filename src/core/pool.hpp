#pragma once
// Access to the data-parallel thread pool.
//
// All parallel work of the module runs inside a velquist arena: the
// process-wide one (created lazily, or sized once by set_pool_threads), or a
// batch worker's private arena. Nothing may fall into TBB's implicit arena,
// whose size we do not control. `in_pool` enters the right arena.
#include <cstddef>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <utility>
#include <vector>

#include "core/stop.hpp"

namespace velquist::core {

// Most threads any pool (and any batch, in workers) may have: each is an
// operating-system thread, and a count far beyond any machine would only
// exhaust the process.
constexpr std::size_t kMaxPoolThreads = 1024;

// A task arena whose threads know they are inside it (see inside_arena()).
// Every arena of the module is one of these: the process-wide pool and each
// batch worker's private pool; tests that compare pool sizes use them too.
class Arena {
 public:
  explicit Arena(int threads);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The caller's stop flag goes along: when every slot is taken, TBB hands
  // `f` to one of the arena's own threads.
  template <class F>
  decltype(auto) execute(F&& f) {
    const StopFlag* stop = current_stop_flag();
    return arena_.arena.execute([&]() -> decltype(auto) {
      StopScope scope(stop);
      return std::forward<F>(f)();
    });
  }
  int max_concurrency() const { return arena_.arena.max_concurrency(); }

 private:
  // Counts, per thread, how deep it is inside our arenas. TBB's own
  // "current thread index" cannot tell: a thread that has left an arena
  // reports itself attached to TBB's implicit one.
  class Observer : public oneapi::tbb::task_scheduler_observer {
   public:
    explicit Observer(oneapi::tbb::task_arena& a);
    ~Observer() override;
    void on_scheduler_entry(bool) override;
    void on_scheduler_exit(bool) override;
  };
  // The observer must see an initialised arena.
  struct Initialised {
    explicit Initialised(int threads) : arena(threads) { arena.initialize(); }
    oneapi::tbb::task_arena arena;
  };
  Initialised arena_;
  Observer observer_;
};

// The process-wide arena; created with the default size on first use.
Arena& global_arena();

// A private pool of `threads` threads for one batch worker, lent from a
// process-wide cache of idle arenas and handed back to it when the lease
// ends. oneTBB keeps a little memory for every arena it ever created, so
// batch calls reuse arenas instead of creating one per worker per call.
// Leasing also raises oneTBB's process-wide thread limit (the same way the
// process-wide pool is sized), so that pools leased at the same time really
// get their threads instead of sharing the machine's default number.
class ArenaLease {
 public:
  ArenaLease() = default;
  ArenaLease(ArenaLease&& other) noexcept;
  ArenaLease& operator=(ArenaLease&& other) noexcept;
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  ~ArenaLease();

  Arena& operator*() const { return *arena_; }
  Arena* operator->() const { return arena_; }
  Arena* get() const { return arena_; }
  explicit operator bool() const { return arena_ != nullptr; }

 private:
  friend ArenaLease lease_arena(std::size_t threads);
  ArenaLease(Arena* arena, int threads) : arena_(arena), threads_(threads) {}
  void give_back() noexcept;

  Arena* arena_ = nullptr;
  int threads_ = 0;
};

// Throws InvalidValue for 0 or more than kMaxPoolThreads threads, and
// std::bad_alloc when no arena can be made.
ArenaLease lease_arena(std::size_t threads);

// Arenas waiting in the cache, and arenas created for it so far.
struct ArenaCacheStats {
  std::size_t idle = 0;
  std::size_t created = 0;
};
ArenaCacheStats arena_cache_stats();

// Size the process-wide pool before it exists (0 = default size) and wait
// until its workers have started. Throws InvalidValue with
// "The global thread pool has already been initialized." once it exists.
void set_pool_threads(std::size_t threads);

// Number of threads of the pool the calling thread works in: the arena it is
// inside, or else the process-wide pool (created if needed).
std::size_t pool_num_threads();

// True when the calling thread runs inside one of our arenas.
bool inside_arena();

// Run f inside the current arena, or inside the process-wide one.
template <class F>
decltype(auto) in_pool(F&& f) {
  if (inside_arena()) return std::forward<F>(f)();
  return global_arena().execute(std::forward<F>(f));
}

// Element-wise parallel loop over [0, n) in blocks: f(begin, end). Each index
// is visited once; results must not depend on the partition, so use it only
// for independent per-element work. Every block runs under the caller's stop
// flag and checks it first: a stopped loop throws Stopped instead of
// returning with blocks left undone.
template <class F>
void parallel_for_blocks(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  throw_if_stopped();
  if (n <= grain) {
    f(std::size_t{0}, n);
    return;
  }
  const StopFlag* stop = current_stop_flag();
  in_pool([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                StopScope scope(stop);
                                if (stop_requested(stop)) throw Stopped();
                                f(r.begin(), r.end());
                              });
  });
}

// Deterministic parallel reduction: [0, n) is cut into fixed blocks of
// `block` indices (independent of the thread count), each block is reduced
// by `partial(begin, end)` in parallel, and the partials are combined in
// block order by `combine(acc, part)`. Same result for any pool size.
template <class T, class Partial, class Combine>
T ordered_reduce(std::size_t n, std::size_t block, T init, Partial&& partial, Combine&& combine) {
  if (n == 0) return init;
  const std::size_t nblocks = (n + block - 1) / block;
  std::vector<T> parts(nblocks);
  parallel_for_blocks(nblocks, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t begin = b * block;
      const std::size_t end = begin + block < n ? begin + block : n;
      parts[b] = partial(begin, end);
    }
  });
  for (auto& p : parts) init = combine(std::move(init), std::move(p));
  return init;
}

}  // namespace velquist::core
