#pragma once
// How many batch workers, and how many threads each worker's private pool has.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velquist::batch {

struct ThreadCounts {
  std::size_t workers = 1;  // operating-system threads running images
  std::size_t threads = 2;  // size of each worker's private pool
};

// `threads` = num_threads (default 2); `workers` = num_workers, or by default
// about one worker per `threads` processors, leaving one worker's share of
// the machine free. Throws InvalidValue "num_threads must be > 0" (checked
// first) or "num_workers must be > 0" for a count of 0, and "num_workers must
// be at most 1024" above core::kMaxPoolThreads. A num_threads above the limit is
// refused by each worker's pool instead ("failed to build thread pool").
ThreadCounts resolve_thread_counts(std::optional<std::size_t> num_workers,
                                   std::optional<std::size_t> num_threads,
                                   std::size_t logical_processors);

// The same with the number of logical processors the operating system reports.
ThreadCounts resolve_thread_counts(std::optional<std::size_t> num_workers,
                                   std::optional<std::size_t> num_threads);

// Consecutive [begin, end) chunks of ⌈n / workers⌉ items (at least 1) for
// static chunking; fewer than `workers` chunks when the items run out.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::size_t workers);

}  // namespace velquist::batch
