#pragma once
// Stopping a long operation at its next chunk of work.
//
// A caller that may have to give up on an operation (the Python binding, when
// the user presses Ctrl-C) hands it a StopFlag for its duration (StopScope)
// and sets the flag from another thread. Long loops look at the calling
// thread's flag between chunks (throw_if_stopped); the parallel loops of
// core/pool.hpp carry the flag over to the pool threads that run their
// blocks, so every thread of the operation sees it.
//
// Stopping throws Stopped out of the operation before it stores anything:
// results and caches are built completely or not at all, so a stopped table
// build leaves no half-built table behind.
#include <atomic>
#include <exception>

namespace velquist::core {

class StopFlag {
 public:
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

// The operation gave up because its caller asked it to. Not an Error: code
// that skips a failing candidate (catch (const Error&)) must not swallow it.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "operation stopped"; }
};

namespace detail {
inline thread_local const StopFlag* tls_stop_flag = nullptr;
}  // namespace detail

// The calling thread's flag (nullptr outside any scope).
inline const StopFlag* current_stop_flag() noexcept { return detail::tls_stop_flag; }

// Makes `flag` (nullptr: none) the calling thread's flag for the scope.
class StopScope {
 public:
  explicit StopScope(const StopFlag* flag) noexcept : previous_(detail::tls_stop_flag) {
    detail::tls_stop_flag = flag;
  }
  ~StopScope() { detail::tls_stop_flag = previous_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopFlag* previous_;
};

inline bool stop_requested(const StopFlag* flag) noexcept { return flag && flag->requested(); }
inline bool stop_requested() noexcept { return stop_requested(detail::tls_stop_flag); }

// Throws Stopped when the calling thread's operation has been asked to stop.
// Cheap enough for every row of an image; hot loops fetch the flag once
// (current_stop_flag) and test it with stop_requested(flag).
inline void throw_if_stopped() {
  if (stop_requested()) throw Stopped();
}

}  // namespace velquist::core
