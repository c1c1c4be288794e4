#pragma once
// Turns records that arrive in completion order back into input order. A
// stream keeps whole messages (their credits with them, batch/budget.hpp) so
// that a result waiting here still counts against its worker's budget.
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "batch/item.hpp"

namespace velquist::batch {

template <class Record = BatchRecord>
class Reorder {
 public:
  // The record of the next index, if it has arrived already.
  std::optional<Record> take_ready() {
    auto it = buffer_.find(next_);
    if (it == buffer_.end()) return std::nullopt;
    Record r = std::move(it->second);
    buffer_.erase(it);
    ++next_;
    return r;
  }

  // A record that has just arrived: handed back when it is the next one,
  // otherwise kept until its turn.
  std::optional<Record> accept(std::size_t index, Record record) {
    if (index == next_) {
      ++next_;
      return record;
    }
    if (index > next_) buffer_.emplace(index, std::move(record));
    return std::nullopt;
  }

  // Index of the next record to hand out = number handed out so far.
  std::size_t next_index() const { return next_; }

 private:
  std::map<std::size_t, Record> buffer_;  // only indices above next_
  std::size_t next_ = 0;
};

}  // namespace velquist::batch
