#include "core/pool.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velquist::core {
namespace tbb = oneapi::tbb;

namespace {

thread_local int tls_arena_depth = 0;

struct GlobalPool {
  std::mutex mutex;
  // Deliberately leaked: the pool lives until the process ends, and tearing
  // TBB down from a static destructor after the interpreter is gone is unsafe.
  Arena* arena = nullptr;
  std::atomic<Arena*> ready{nullptr};
};

int default_threads() {
  int n = tbb::info::default_concurrency();
  return n > 0 ? n : 1;
}

// oneTBB caps the threads of all arenas together at the machine's
// concurrency unless a global_control says otherwise, and then runs pools
// with fewer threads than they were made for (warning on stderr). The limit
// kept here covers the process-wide pool plus every leased worker pool.
// Among several global_control objects oneTBB obeys the smallest, so a
// higher limit replaces the previous object instead of adding another.
class ParallelismLimit {
 public:
  void set_global_threads(std::size_t threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    global_threads_ = threads;
    raise_locked();
  }
  void lease(std::size_t threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    leased_threads_ += threads;
    try {
      raise_locked();
    } catch (...) {
      leased_threads_ -= threads;
      throw;
    }
  }
  void give_back(std::size_t threads) noexcept {
    // The limit stays where it is: worker threads already started sleep
    // until needed, and lowering it would only churn them.
    std::lock_guard<std::mutex> lock(mutex_);
    leased_threads_ -= threads;
  }

 private:
  void raise_locked() {
    const std::size_t wanted = global_threads_ + leased_threads_;
    if (wanted <= tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) return;
    auto* raised = new tbb::global_control(tbb::global_control::max_allowed_parallelism, wanted);
    delete control_;  // the new limit takes effect once the old one is gone
    control_ = raised;
  }

  std::mutex mutex_;
  std::size_t global_threads_ = static_cast<std::size_t>(default_threads());
  std::size_t leased_threads_ = 0;
  tbb::global_control* control_ = nullptr;  // leaked with the rest, see GlobalPool
};

ParallelismLimit& parallelism_limit() {
  static ParallelismLimit* limit = new ParallelismLimit();
  return *limit;
}

// Idle worker arenas by thread count. Bounded, so that one batch with very
// many workers does not pin their arenas for good; leaked at exit like the
// process-wide pool.
constexpr std::size_t kMaxIdleArenas = 256;

struct ArenaCache {
  std::mutex mutex;
  std::unordered_map<int, std::vector<Arena*>> idle;
  std::size_t n_idle = 0;
  std::size_t created = 0;
};

ArenaCache& arena_cache() {
  static ArenaCache* cache = new ArenaCache();
  return *cache;
}

GlobalPool& pool_state() {
  static GlobalPool* state = new GlobalPool();
  return *state;
}

// Called with the mutex held and no arena yet.
Arena* create_arena(GlobalPool& s, int threads) {
  // A pool asked for more threads than cores must really get them.
  parallelism_limit().set_global_threads(static_cast<std::size_t>(threads));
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
    if (threads > kMaxPoolThreads) {
      throw InvalidValue("thread count " + std::to_string(threads) + " exceeds the limit of " +
                         std::to_string(kMaxPoolThreads));
    }
    n = threads == 0 ? default_threads() : static_cast<int>(threads);
    arena = create_arena(s, n);
  }
  wait_for_workers(*arena, n);
}

ArenaLease lease_arena(std::size_t threads) {
  if (threads == 0 || threads > kMaxPoolThreads) {
    throw InvalidValue("pool size " + std::to_string(threads) + " is not between 1 and " +
                       std::to_string(kMaxPoolThreads));
  }
  const int n = static_cast<int>(threads);
  // The limit first: oneTBB checks an arena's size against it (and warns)
  // when the arena is initialised.
  parallelism_limit().lease(threads);
  ArenaCache& cache = arena_cache();
  Arena* arena = nullptr;
  try {
    {
      std::lock_guard<std::mutex> lock(cache.mutex);
      auto it = cache.idle.find(n);
      if (it != cache.idle.end() && !it->second.empty()) {
        arena = it->second.back();
        it->second.pop_back();
        --cache.n_idle;
      }
    }
    if (!arena) {
      arena = new Arena(n);
      std::lock_guard<std::mutex> lock(cache.mutex);
      ++cache.created;
    }
  } catch (...) {
    parallelism_limit().give_back(threads);
    throw;
  }
  ArenaLease lease(arena, n);
  return lease;
}

ArenaLease::ArenaLease(ArenaLease&& other) noexcept
    : arena_(std::exchange(other.arena_, nullptr)), threads_(std::exchange(other.threads_, 0)) {}

ArenaLease& ArenaLease::operator=(ArenaLease&& other) noexcept {
  if (this != &other) {
    give_back();
    arena_ = std::exchange(other.arena_, nullptr);
    threads_ = std::exchange(other.threads_, 0);
  }
  return *this;
}

ArenaLease::~ArenaLease() { give_back(); }

void ArenaLease::give_back() noexcept {
  if (!arena_) return;
  ArenaCache& cache = arena_cache();
  Arena* arena = std::exchange(arena_, nullptr);
  parallelism_limit().give_back(static_cast<std::size_t>(threads_));
  threads_ = 0;
  try {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.n_idle < kMaxIdleArenas) {
      auto& list = cache.idle[arena->max_concurrency()];
      list.push_back(arena);
      ++cache.n_idle;
      return;
    }
  } catch (...) {  // no memory for the list entry: the arena is simply freed
  }
  delete arena;
}

ArenaCacheStats arena_cache_stats() {
  ArenaCache& cache = arena_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return {cache.n_idle, cache.created};
}

bool inside_arena() { return tls_arena_depth > 0; }

std::size_t pool_num_threads() {
  if (inside_arena()) return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<std::size_t>(global_arena().max_concurrency());
}

}  // namespace velquist::core
