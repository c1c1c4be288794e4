#include "batch/runner.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <thread>
#include <utility>

#include "core/error.hpp"

namespace velquist::batch {

namespace {

namespace tbb = oneapi::tbb;

constexpr const char* kPoolFailure = "failed to build thread pool";

void report_panic() noexcept {
  std::fputs("Worker thread panicked\n", stderr);
  std::fflush(stderr);
}

// A worker's pool, or why it has none.
struct WorkerPool {
  core::ArenaLease arena;
  std::string failure;
};

WorkerPool build_pool(std::size_t threads) noexcept {
  WorkerPool pool;
  try {
    pool.arena = make_worker_pool(threads);
  } catch (...) {
    try {
      pool.failure = kPoolFailure;
    } catch (...) {  // out of memory: the records say nothing rather than nothing at all
    }
  }
  return pool;
}

BatchRecord run_on_pool(const WorkerPool& pool, integration::IntegratorCore& core, const WorkPayload& payload,
                        const Request& request) {
  if (!pool.arena && !std::holds_alternative<ErrorNotice>(payload)) {
    return BatchRecord::failed(item_name(payload), pool.failure);
  }
  if (!pool.arena) return process_item(core, payload, request);
  return pool.arena->execute([&] { return process_item(core, payload, request); });
}

// Send one record, once the worker's budget has room for it; when building
// or queueing it fails (out of memory), send a failed record in its place.
// False when nobody receives any more.
template <class Make>
bool deliver(ResultSender& tx, Budget* budget, std::size_t index, const std::string& name, Make&& make,
             std::shared_ptr<const void> input = nullptr) noexcept {
  auto credit = [&] { return budget ? budget->take() : Budget::Credit(); };
  try {
    return tx.send(Message{index, make(), credit(), std::move(input)});
  } catch (...) {
  }
  try {
    return tx.send(Message{index, BatchRecord::failed(name, describe_current_exception()), credit(), nullptr});
  } catch (...) {
    return true;  // nothing more can be done for this item
  }
}

// ---- chunks of paths ----

// A file read ahead, or why it could not be read.
struct Loaded {
  std::optional<frame::Image> image;
  std::string error;
};

Loaded load(const std::string& path) noexcept {
  Loaded out;
  try {
    out.image.emplace(frame::load_frame(path));
  } catch (...) {
    try {
      out.error = describe_current_exception();
    } catch (...) {
    }
  }
  return out;
}

// Integrate paths[0 .. n) in order on the worker's pool, calling
// emit(j, record) (which must not throw) after each. The next file is read
// while the current one integrates: decoding is serial, so the pool's other
// threads would otherwise idle through it.
template <class Emit>
void run_chunk(core::Arena& arena, integration::IntegratorCore& core, const std::string* paths, std::size_t n,
               const Request& request, Emit&& emit) {
  if (n == 0) return;
  arena.execute([&] {
    tbb::task_group read_ahead;
    Loaded current = load(paths[0]);
    for (std::size_t j = 0; j < n; ++j) {
      core::throw_if_stopped();  // a list-mode call that was asked to stop reads no further file
      Loaded next;
      if (j + 1 < n) read_ahead.run([&next, &paths, j] { next = load(paths[j + 1]); });
      BatchRecord record;
      try {
        record = current.image ? process_loaded(core, *current.image, paths[j], request)
                               : BatchRecord::failed(paths[j], current.error);
      } catch (...) {
        read_ahead.wait();  // `next` must outlive the read
        throw;
      }
      current = Loaded{};  // free the frame before the next one arrives
      read_ahead.wait();
      emit(j, std::move(record));
      current = std::move(next);
    }
  });
}

struct ChunkOutcome {
  std::vector<BatchRecord> records;
  bool panicked = false;
  std::string reason;
};

void chunk_worker(CoreHandle core, const std::vector<std::string>& paths, std::size_t begin, std::size_t end,
                  Request request, std::size_t threads, ChunkOutcome& out) noexcept {
  const WorkerPool pool = build_pool(threads);
  try {
    out.panicked = !pool.arena;
    out.records.reserve(end - begin);  // emplacing below then never allocates
    if (!pool.arena) {
      for (std::size_t i = begin; i < end; ++i) out.records.push_back(BatchRecord::failed(paths[i], pool.failure));
    } else {
      run_chunk(*pool.arena, *core, paths.data() + begin, end - begin, request,
                [&](std::size_t, BatchRecord&& r) noexcept { out.records.push_back(std::move(r)); });
    }
  } catch (...) {
    out.panicked = true;
    try {
      out.reason = describe_current_exception();
    } catch (...) {
    }
  }
  core.reset();
}

// Join every started thread, also when starting a later one failed.
struct JoinAll {
  std::vector<std::thread>& threads;
  ~JoinAll() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// ---- streaming ----

// A chunk worker finishes its chunk whether or not anyone still receives.
// Its j-th path is input number first_index + j·stride.
void stream_chunk_worker(CoreHandle core, std::vector<std::string> paths, std::size_t first_index,
                         std::size_t stride, ResultSender tx, Request request,
                         std::size_t threads) noexcept {
  WorkerPool pool = build_pool(threads);
  Budget budget(kResultsPerWorker);
  std::size_t sent = 0;
  auto emit = [&](std::size_t j, BatchRecord&& r) noexcept {
    deliver(tx, &budget, first_index + j * stride, paths[j], [&] { return std::move(r); });
    sent = j + 1;
  };
  std::string reason;
  try {
    reason = pool.failure;
    if (pool.arena) run_chunk(*pool.arena, *core, paths.data(), paths.size(), request, emit);
  } catch (...) {
    try {
      reason = describe_current_exception();  // out of memory inside the pool
    } catch (...) {
    }
  }
  if (sent < paths.size()) {
    // Without a pool, or after a failure inside it: what is left fails with the reason.
    report_panic();
    for (std::size_t j = sent; j < paths.size(); ++j) {
      deliver(tx, &budget, first_index + j * stride, paths[j],
              [&] { return BatchRecord::failed(paths[j], reason); });
    }
  }
  // The pool and the core before the channel: once the consumer sees the
  // end, the integrator is free again and the arena is back in the cache.
  pool.arena = core::ArenaLease{};
  core.reset();
  tx.reset();
}

// The record made for image i of a series, or a failure when there was no
// memory to make one.
BatchRecord record_at(std::vector<BatchRecord>& records, std::size_t i, const std::string& name) {
  if (i < records.size()) return std::move(records[i]);
  return BatchRecord::failed(name, "out of memory");
}

bool in_memory(const WorkItem& item) { return !std::holds_alternative<FilePath>(item.payload) &&
                                              !std::holds_alternative<ErrorNotice>(item.payload); }

}  // namespace

std::vector<WorkItem> take_group(WorkItem&& first, WorkReceiver& queue, std::chrono::nanoseconds patience) {
  std::vector<WorkItem> group;
  const bool series = in_memory(first);
  group.push_back(std::move(first));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (series && group.size() < kSeriesImages) {
    std::optional<WorkItem> next = queue.pop_ready(in_memory);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!next && left.count() > 0) next = queue.pop_ready_for(left, in_memory);
    if (!next) break;
    group.push_back(std::move(*next));
  }
  return group;
}

namespace {

// The owner of a work item's image when it is to go with the result.
std::shared_ptr<const void> take_input(WorkItem& item) {
  auto* ref = std::get_if<ImageRef>(&item.payload);
  if (!ref || !ref->owner_follows_result) return nullptr;
  return std::move(ref->owner);
}

std::vector<BatchRecord> process_group(const WorkerPool& pool, integration::IntegratorCore& core,
                                       const std::vector<WorkItem>& group, const Request& request) {
  if (group.size() == 1) return {run_on_pool(pool, core, group[0].payload, request)};
  std::vector<ImageRef> refs;
  refs.reserve(group.size());
  for (const WorkItem& item : group) refs.push_back(*image_ref(item.payload));
  if (!pool.arena) {
    std::vector<BatchRecord> failed;
    for (const ImageRef& r : refs) failed.push_back(BatchRecord::failed(r.name, pool.failure));
    return failed;
  }
  return pool.arena->execute([&] { return process_series(core, refs, request); });
}

void queue_worker(CoreHandle core, WorkReceiver queue, ResultSender tx, Request request,
                  std::size_t threads) noexcept {
  WorkerPool pool = build_pool(threads);
  if (!pool.arena) report_panic();
  Budget budget(kResultsPerWorker);
  try {
    bool receiving = true;
    std::chrono::nanoseconds patience = kFirstGroupPatience;
    while (receiving) {
      std::optional<WorkItem> item = queue.pop();
      if (!item) break;
      std::vector<WorkItem> group = take_group(std::move(*item), queue, patience);
      const auto start = std::chrono::steady_clock::now();
      std::vector<BatchRecord> records = process_group(pool, *core, group, request);
      patience = group_patience(std::chrono::steady_clock::now() - start);
      for (std::size_t i = 0; i < group.size() && receiving; ++i) {
        const std::string& name = item_name(group[i].payload);
        std::shared_ptr<const void> input = take_input(group[i]);
        // Copies are done with: their buffers serve the next copies.
        if (auto* ref = std::get_if<ImageRef>(&group[i].payload)) ref->owner.reset();
        // The iterator is gone: stop at once.
        receiving = deliver(
            tx, &budget, group[i].index, name, [&] { return record_at(records, i, name); }, std::move(input));
      }
    }
  } catch (...) {
    // Waiting on the queue failed (a broken lock), or no memory was left to
    // hold a group: nothing is left to deliver from here.
  }
  pool.arena = core::ArenaLease{};
  core.reset();
  queue.reset();
  tx.reset();
}

// f(i) for every image, as one parallel map on the process-wide pool. Each
// item runs isolated: while it waits for its own nested parallel loops, its
// thread must not pick up another item, which could then wait for a lock the
// first item holds further up the same thread's stack.
template <class F>
void parallel_items(std::size_t n, F&& f) {
  if (n == 0) return;
  const core::StopFlag* stop = core::current_stop_flag();
  core::in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      const core::StopScope scope(stop);
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        core::throw_if_stopped();
        tbb::this_task_arena::isolate([&] { f(i); });
      }
    });
  });
}

void images_worker(CoreHandle core, std::vector<ImageRef> images, ResultSender tx, Request request) noexcept {
  try {
    const std::span<const ImageRef> all(images);
    for (std::size_t b = 0; b < all.size(); b += kSeriesImages) {
      const std::size_t e = std::min(all.size(), b + kSeriesImages);
      std::vector<BatchRecord> records = process_series(*core, all.subspan(b, e - b), request);
      for (std::size_t i = b; i < e; ++i) {
        deliver(tx, nullptr, i, all[i].name, [&] { return record_at(records, i - b, all[i].name); });
      }
    }
  } catch (...) {
    report_panic();
  }
  // The images (and whatever keeps them alive) before the core and the
  // channel: once the consumer sees the end, nothing of the batch is held.
  images.clear();
  core.reset();
  tx.reset();
}

}  // namespace

std::chrono::nanoseconds group_patience(std::chrono::nanoseconds previous_group) {
  return std::clamp<std::chrono::nanoseconds>(previous_group, std::chrono::nanoseconds{0},
                                              std::chrono::milliseconds{100});
}

core::ArenaLease make_worker_pool(std::size_t threads) {
  try {
    return core::lease_arena(threads);
  } catch (...) {
    throw InvalidValue(kPoolFailure);
  }
}

std::vector<BatchRecord> run_paths(const CoreHandle& core, const std::vector<std::string>& paths,
                                   const Request& request, ThreadCounts counts) {
  const auto ranges = chunk_ranges(paths.size(), counts.workers);
  std::vector<ChunkOutcome> outcomes(ranges.size());
  {
    std::vector<std::thread> threads;
    threads.reserve(ranges.size());
    JoinAll join{threads};
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      // The workers stop when the call is asked to stop.
      threads.emplace_back([&, k, stop = core::current_stop_flag()] {
        const core::StopScope scope(stop);
        chunk_worker(core, paths, ranges[k].first, ranges[k].second, request, counts.threads, outcomes[k]);
      });
    }
  }
  core::throw_if_stopped();  // the workers' records are incomplete, and no worker panicked
  std::vector<BatchRecord> out;
  out.reserve(paths.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    ChunkOutcome& o = outcomes[k];
    if (o.panicked) report_panic();
    const auto [begin, end] = ranges[k];
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t j = i - begin;
      if (j < o.records.size()) {
        out.push_back(std::move(o.records[j]));
      } else {
        out.push_back(BatchRecord::failed(paths[i], o.reason.empty() ? "Worker thread panicked" : o.reason));
      }
    }
  }
  return out;
}

std::vector<BatchRecord> run_images(integration::IntegratorCore& core, std::span<const ImageRef> images,
                                    const Request& request) {
  // Groups of consecutive images, at least one per pool thread when there
  // are enough images: a group shares its table passes, and the groups keep
  // every thread busy where the engine works an image alone.
  const std::size_t n = images.size();
  const std::size_t threads = std::max<std::size_t>(1, core::pool_num_threads());
  const std::size_t per = std::clamp<std::size_t>((n + threads - 1) / threads, 1, kSeriesImages);
  std::vector<BatchRecord> out(n);
  parallel_items((n + per - 1) / per, [&](std::size_t g) {
    const std::size_t b = g * per, e = std::min(n, b + per);
    std::vector<BatchRecord> records = process_series(core, images.subspan(b, e - b), request);
    for (std::size_t i = b; i < e; ++i) out[i] = record_at(records, i - b, images[i].name);
  });
  return out;
}

ResultReceiver stream_paths(const CoreHandle& core, const std::vector<std::string>& paths,
                            const Request& request, ThreadCounts counts) {
  auto [tx, rx] = ResultChannel<Message>::open();
  // As many workers as list mode has chunks, but each takes every
  // workers-th path rather than a run of consecutive ones: results are taken
  // in input order and a worker runs only a couple of results ahead of the
  // consumer, so with runs every worker but the first would soon wait.
  const std::size_t workers = chunk_ranges(paths.size(), counts.workers).size();
  for (std::size_t w = 0; w < workers; ++w) {
    std::vector<std::string> share;
    for (std::size_t i = w; i < paths.size(); i += workers) share.push_back(paths[i]);
    std::thread(stream_chunk_worker, core, std::move(share), w, workers, tx.clone(), request,
                counts.threads)
        .detach();
  }
  return std::move(rx);
}

std::pair<WorkSender, WorkReceiver> open_work_queue(std::size_t workers) {
  const std::size_t capacity = workers > SIZE_MAX / 2 ? SIZE_MAX : 2 * workers;
  return WorkQueue<WorkItem>::open(capacity);
}

ResultReceiver start_queue_workers(const CoreHandle& core, WorkReceiver queue,
                                   const Request& request, ThreadCounts counts) {
  auto [tx, rx] = ResultChannel<Message>::open();
  for (std::size_t w = 0; w < counts.workers; ++w) {
    std::thread(queue_worker, core, queue.clone(), tx.clone(), request, counts.threads).detach();
  }
  return std::move(rx);
}

ResultReceiver stream_images_queued(const CoreHandle& core, std::vector<ImageRef> images,
                                    const Request& request, ThreadCounts counts) {
  auto [queue_in, queue_out] = open_work_queue(counts.workers);
  ResultReceiver results = start_queue_workers(core, std::move(queue_out), request, counts);
  std::thread(
      [](WorkSender queue, std::vector<ImageRef> list) noexcept {
        for (std::size_t i = 0; i < list.size(); ++i) {
          try {
            if (!queue.push(WorkItem{i, std::move(list[i])})) break;  // no worker left
          } catch (...) {
            break;  // out of memory: the iterator ends at this item
          }
        }
        queue.reset();
      },
      std::move(queue_in), std::move(images))
      .detach();
  return results;
}

ResultReceiver stream_images_1d(const CoreHandle& core, std::vector<ImageRef> images, const Request& request) {
  auto [tx, rx] = ResultChannel<Message>::open();
  std::thread(images_worker, core, std::move(images), std::move(tx), request).detach();
  return std::move(rx);
}

}  // namespace velquist::batch
