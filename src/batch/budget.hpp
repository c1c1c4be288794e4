#pragma once
// Back-pressure for streaming batches: a bound on how many finished results
// of one worker wait for a slow consumer.
//
// A worker takes a Credit from its own Budget before it sends a result; the
// credit travels with the result through the channel and the iterator's
// reorder buffer, and goes back when the consumer takes the result, or when
// the result is dropped (a receiver that goes away frees everything it held,
// and a send that fails drops its message at once). A worker out of credits
// waits, so memory holds at most `limit` + 1 results per worker.
//
// One budget per worker, not one for the batch: a worker's results wait in
// the reorder buffer only for results of lower indices, which other workers
// have already taken on. The worker holding the lowest index still owed
// always has a credit (its earlier results have all been consumed), so the
// stream never stalls on its own bound.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velquist::batch {

class Budget {
  struct State {
    std::mutex mutex;
    std::condition_variable returned;
    std::size_t out = 0;
    std::size_t limit = 1;
  };

 public:
  // One result's share of a budget; an empty credit belongs to no budget.
  class Credit {
   public:
    Credit() = default;
    Credit(Credit&&) noexcept = default;
    Credit& operator=(Credit&& other) noexcept {
      if (this != &other) {
        give_back();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Credit(const Credit&) = delete;
    Credit& operator=(const Credit&) = delete;
    ~Credit() { give_back(); }

   private:
    friend class Budget;
    explicit Credit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void give_back() noexcept {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->out;
      }
      state_->returned.notify_one();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // At most `limit` (≥ 1) credits out at a time.
  explicit Budget(std::size_t limit) : state_(std::make_shared<State>()) {
    state_->limit = limit == 0 ? 1 : limit;
  }

  // A credit, waiting while `limit` of them are out.
  Credit take() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->returned.wait(lock, [&] { return state_->out < state_->limit; });
    ++state_->out;
    return Credit(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velquist::batch
