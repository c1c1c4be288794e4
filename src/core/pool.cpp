#include "core/pool.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace velquist::core {
namespace tbb = oneapi::tbb;

namespace {

constexpr std::size_t kMaxPoolThreads = 1024;
thread_local int tls_arena_depth = 0;

struct GlobalPool {
  std::mutex mutex;
  // Deliberately leaked: the pool lives until the process ends, and tearing
  // TBB down from a static destructor after the interpreter is gone is unsafe.
  Arena* arena = nullptr;
  tbb::global_control* limit = nullptr;
  std::atomic<Arena*> ready{nullptr};
};

GlobalPool& pool_state() {
  static GlobalPool* state = new GlobalPool();
  return *state;
}

int default_threads() {
  int n = tbb::info::default_concurrency();
  return n > 0 ? n : 1;
}

// Called with the mutex held and no arena yet.
Arena* create_arena(GlobalPool& s, int threads) {
  // TBB caps all arenas together at the machine's concurrency unless told
  // otherwise; a pool asked for more threads than cores must really get them.
  const std::size_t limit = static_cast<std::size_t>(threads);
  if (limit > tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) {
    s.limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism, limit);
  }
  auto* arena = new Arena(threads);
  s.arena = arena;
  s.ready.store(arena, std::memory_order_release);
  return arena;
}

// Block until `threads` distinct threads run inside the arena at once, so that
// every worker has started. Bounded: a starved worker must not hang the caller.
void wait_for_workers(Arena& arena, int threads) {
  if (threads <= 1) return;
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  arena.execute([&] {
    tbb::parallel_for(0, threads, 1, [&](int) {
      arrived.fetch_add(1);
      while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    });
  });
}

}  // namespace

Arena::Observer::Observer(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
Arena::Observer::~Observer() { observe(false); }
void Arena::Observer::on_scheduler_entry(bool) { ++tls_arena_depth; }
void Arena::Observer::on_scheduler_exit(bool) { --tls_arena_depth; }

Arena::Arena(int threads) : arena_(threads), observer_(arena_.arena) {}

Arena& global_arena() {
  GlobalPool& s = pool_state();
  if (auto* a = s.ready.load(std::memory_order_acquire)) return *a;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.arena) return *s.arena;
  return *create_arena(s, default_threads());
}

void set_pool_threads(std::size_t threads) {
  GlobalPool& s = pool_state();
  Arena* arena = nullptr;
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.arena) throw InvalidValue("The global thread pool has already been initialized.");
    // Each worker is an operating-system thread; a count far beyond any
    // machine would only exhaust the process.
    if (threads > kMaxPoolThreads) {
      throw InvalidValue("thread count " + std::to_string(threads) + " exceeds the limit of " +
                         std::to_string(kMaxPoolThreads));
    }
    n = threads == 0 ? default_threads() : static_cast<int>(threads);
    arena = create_arena(s, n);
  }
  wait_for_workers(*arena, n);
}

bool inside_arena() { return tls_arena_depth > 0; }

std::size_t pool_num_threads() {
  if (inside_arena()) return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<std::size_t>(global_arena().max_concurrency());
}

}  // namespace velquist::core
