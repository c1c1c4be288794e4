/*
 * Turns optional worker and thread counts into a ThreadCounts, refusing zero and too many workers,
 * and splits n items into consecutive chunks, one per worker.
 */
#include "batch/thread_counts.hpp"

#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/pool.hpp"

namespace velquist::batch {

ThreadCounts resolve_thread_counts(std::optional<std::size_t> num_workers,
                                   std::optional<std::size_t> num_threads,
                                   std::size_t logical_processors) {
  ThreadCounts counts;
  if (num_threads) {
    if (*num_threads == 0) throw InvalidValue("num_threads must be > 0");
    counts.threads = *num_threads;
  }
  if (num_workers) {
    if (*num_workers == 0) throw InvalidValue("num_workers must be > 0");
    if (*num_workers > core::kMaxPoolThreads) {
      throw InvalidValue("num_workers must be at most " + std::to_string(core::kMaxPoolThreads));
    }
    counts.workers = *num_workers;
    // An explicit worker count is used as given, whatever the processor count.
    return counts;
  }
  // A count of 0 (unknown) is treated as one processor. Example: 8 processors and 2 threads give q
  // = 4, so 3 workers.
  const std::size_t p = logical_processors == 0 ? 1 : logical_processors;
  if (p < counts.threads) {
    counts.workers = 1;
  } else {
    const std::size_t q = p / counts.threads;
    counts.workers = q >= 2 ? q - 1 : 1;
  }
  return counts;
}

ThreadCounts resolve_thread_counts(std::optional<std::size_t> num_workers,
                                   std::optional<std::size_t> num_threads) {
  // hardware_concurrency may report 0; the overload above turns that into 1.
  return resolve_thread_counts(num_workers, num_threads, std::thread::hardware_concurrency());
}

std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::size_t workers) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (n == 0) return out;
  const std::size_t w = workers == 0 ? 1 : workers;
  // Ceiling of n / w: n = 10, w = 4 gives chunk 3 and ranges [0,3), [3,6), [6,9), [9,10).
  std::size_t chunk = n / w + (n % w != 0 ? 1 : 0);
  if (chunk == 0) chunk = 1;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    out.emplace_back(begin, begin + chunk < n ? begin + chunk : n);
  }
  return out;
}

}  // namespace velquist::batch
