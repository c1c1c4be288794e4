#pragma once
// The two hand-over points of a batch:
//
// - ResultChannel: unbounded, many senders (one per worker), one receiver.
//   It closes when the last sender is gone; a sender learns that the receiver
//   is gone from the failed send.
// - WorkQueue: bounded, one producer, a receiving end shared by the queue
//   workers. It closes when the producer is gone (workers still get what is
//   queued); the producer learns that no worker is left from the failed push.
//
// Both are plain mutex/condition-variable queues: items are whole images or
// results, so the hand-over cost is negligible next to the work per item.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velquist::batch {

template <class T>
class ResultChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    // A further sending end of the same channel.
    Sender clone() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
      return Sender(state_);
    }

    // False (and the value is dropped) when the receiver no longer exists.
    bool send(T value) {
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }

    // Drop this sending end now.
    void reset() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    friend class ResultChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Drop the receiving end: later sends fail, values not yet received are freed.
    void reset() {
      if (!state_) return;
      std::deque<T> dropped;  // freed outside the lock
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
      }
      state_.reset();
    }

    // The next value, waiting for it; nullopt once every sender is gone and
    // nothing is left.
    std::optional<T> recv() {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return std::nullopt;
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      return value;
    }

    // As recv, waiting at most `timeout`: nullopt with `closed` false when
    // nothing arrived in time, with `closed` true at the end.
    std::optional<T> recv_for(std::chrono::milliseconds timeout, bool& closed) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      closed = false;
      if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; })) {
        return std::nullopt;
      }
      if (state_->items.empty()) {
        closed = true;
        return std::nullopt;
      }
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      return value;
    }

   private:
    friend class ResultChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto s = std::make_shared<State>();
    s->senders = 1;
    return {Sender(s), Receiver(s)};
  }
};

template <class T>
class WorkQueue {
  struct State {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t receivers = 0;
    bool producer_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    // Queue a value, waiting while the queue is full. False (value dropped)
    // when no receiver is left.
    bool push(T value) {
      {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->not_full.wait(lock, [&] {
          return state_->items.size() < state_->capacity || state_->receivers == 0;
        });
        if (state_->receivers == 0) return false;
        state_->items.push_back(std::move(value));
      }
      state_->not_empty.notify_one();
      return true;
    }

    // Close the queue: receivers get what is left, then nothing.
    void reset() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->producer_alive = false;
      }
      state_->not_empty.notify_all();
      state_.reset();
    }

   private:
    friend class WorkQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // A further share of the receiving end.
    Receiver clone() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->receivers;
      return Receiver(state_);
    }

    // The next value in queue order, waiting for it; nullopt once the queue
    // is closed and empty.
    std::optional<T> pop() {
      std::optional<T> value;
      {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return !state_->items.empty() || !state_->producer_alive; });
        if (state_->items.empty()) return std::nullopt;
        value.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->not_full.notify_one();
      return value;
    }

    // The next value if it is already queued and `accept(value)` holds;
    // never waits.
    template <class Accept>
    std::optional<T> pop_ready(Accept&& accept) {
      std::optional<T> value;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->items.empty() || !accept(state_->items.front())) return std::nullopt;
        value.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->not_full.notify_one();
      return value;
    }

    // As pop_ready, but waiting up to `timeout` for a value to be queued
    // while the producer is still there.
    template <class Accept>
    std::optional<T> pop_ready_for(std::chrono::nanoseconds timeout, Accept&& accept) {
      std::optional<T> value;
      {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->not_empty.wait_for(lock, timeout,
                                   [&] { return !state_->items.empty() || !state_->producer_alive; });
        if (state_->items.empty()) return std::nullopt;
        if (!accept(state_->items.front())) {
          // The wake-up may have been meant for a receiver that takes any
          // value: pass it on.
          lock.unlock();
          state_->not_empty.notify_one();
          return std::nullopt;
        }
        value.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->not_full.notify_one();
      return value;
    }

    void reset() {
      if (!state_) return;
      std::deque<T> dropped;  // freed outside the lock
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (--state_->receivers == 0) dropped.swap(state_->items);
      }
      state_->not_full.notify_all();
      state_.reset();
    }

   private:
    friend class WorkQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // A queue holding at most `capacity` (≥ 1) values.
  static std::pair<Sender, Receiver> open(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity == 0 ? 1 : capacity;
    s->receivers = 1;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace velquist::batch
