#pragma once
// Reader-writer lock that remembers when a writer failed while holding it.
// A state left half-written by an unexpected exception must not be read again:
// later callers get the lock's "poisoned" message instead.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/error.hpp"

namespace velquist::core {

class PoisonableRwLock {
 public:
  explicit PoisonableRwLock(std::string poisoned_message)
      : message_(std::move(poisoned_message)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(PoisonableRwLock& lock) : lock_(lock.mutex_) { lock.throw_if_poisoned(); }
    ReadGuard(ReadGuard&&) noexcept = default;
   private:
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(PoisonableRwLock& lock)
        : owner_(&lock), lock_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {
      lock.throw_if_poisoned();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      // Leaving the scope by an exception that was not thrown before we locked:
      // the protected state may be half-updated.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
   private:
    PoisonableRwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  ReadGuard read() { return ReadGuard(*this); }
  bool poisoned() const { return poisoned_.load(); }
  const std::string& poisoned_message() const { return message_; }

 private:
  void throw_if_poisoned() const {
    if (poisoned_.load()) throw InternalError(message_);
  }
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string message_;
};

}  // namespace velquist::core
