#pragma once
// The batch engine: many images integrated with one integrator core on
// operating-system worker threads, each with a private pool of `threads`.
//
// Every input item ends as exactly one record, in list mode and in streaming
// mode alike: a file that cannot be read, an engine failure inside one image
// and a worker that cannot build its pool all become failed records for the
// items concerned. A worker that cannot build its pool also writes the line
// "Worker thread panicked" to standard error.
//
// Each worker holds its own handle on the core while it runs; that is what
// makes the integrator's setters refuse ("Integrator is in use by a batch
// operation") until the last worker of a streaming batch has ended.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch/budget.hpp"
#include "batch/channels.hpp"
#include "batch/item.hpp"
#include "batch/thread_counts.hpp"
#include "core/pool.hpp"
#include "integration/integrator_core.hpp"

namespace velquist::batch {

using CoreHandle = std::shared_ptr<integration::IntegratorCore>;

// A streamed record with its input position, and its share of the sending
// worker's budget, given back when the message is dropped. `input`, when
// set, keeps the item's image alive until then: an array borrowed from a
// Python iterator then goes back to Python on the consumer's thread, which
// holds the interpreter lock, instead of waiting for the main thread.
struct Message {
  std::size_t index = 0;
  BatchRecord record;
  Budget::Credit credit;
  std::shared_ptr<const void> input;
};

// Finished results of one streaming worker that may wait for the consumer
// (the worker of the 1-D in-memory stream excepted: its inputs are all in
// memory already, and its results are far smaller).
inline constexpr std::size_t kResultsPerWorker = 2;

using ResultSender = ResultChannel<Message>::Sender;
using ResultReceiver = ResultChannel<Message>::Receiver;
using WorkSender = WorkQueue<WorkItem>::Sender;
using WorkReceiver = WorkQueue<WorkItem>::Receiver;

// A worker's private pool, leased from the cache of idle arenas for as long
// as the worker runs. Throws InvalidValue "failed to build thread pool" when
// it cannot be built (including absurd sizes that would only exhaust the
// process).
core::ArenaLease make_worker_pool(std::size_t threads);

// ---- list mode: returns when every worker has ended ----

// Static chunks of consecutive paths, one chunk worker each; records in
// input order.
std::vector<BatchRecord> run_paths(const CoreHandle& core, const std::vector<std::string>& paths,
                                   const Request& request, ThreadCounts counts);

// In-memory images, a few consecutive ones sharing each table pass
// (process_series), the groups as one parallel map on the process-wide pool;
// records in input order.
std::vector<BatchRecord> run_images(integration::IntegratorCore& core, std::span<const ImageRef> images,
                                    const Request& request);

// At most this many in-memory images go through the engine together: enough
// for the engine to share a table pass among them, few enough that results
// stream out soon.
inline constexpr std::size_t kSeriesImages = 8;

// ---- streaming: return as soon as the threads run (detached) ----
//
// A worker that has kResultsPerWorker results waiting for the consumer waits
// before it sends another (batch/budget.hpp), so a slow consumer holds the
// workers back instead of piling up results.

// As many chunk workers as run_paths has, worker w taking paths w, w + W,
// w + 2W, … (W workers), sending (index, record) as each item is done. They
// finish their shares even when the receiver is gone.
ResultReceiver stream_paths(const CoreHandle& core, const std::vector<std::string>& paths,
                            const Request& request, ThreadCounts counts);

// A work queue of 2 × workers items.
std::pair<WorkSender, WorkReceiver> open_work_queue(std::size_t workers);

// Queue workers as in start_queue_workers, fed with `images` in list order
// by a background thread, so that the caller never waits for room in the
// queue.
ResultReceiver stream_images_queued(const CoreHandle& core, std::vector<ImageRef> images,
                                    const Request& request, ThreadCounts counts);

// Exactly `counts.workers` queue workers taking items from `queue` in queue
// order and sending (index, record) as each is done. A worker that takes an
// in-memory image also takes the in-memory images queued behind it, up to
// kSeriesImages, and integrates them together (a table pass serves them
// all). It waits for them at most as long as its previous group took
// (group_patience): a producer that keeps up fills whole groups, one that
// does not costs each group at most one group's time of waiting. A worker stops
// when the queue is closed and empty, or at the first record nobody
// receives.
ResultReceiver start_queue_workers(const CoreHandle& core, WorkReceiver queue,
                                   const Request& request, ThreadCounts counts);

// What a queue worker integrates at once: `first` and, when it is an
// in-memory image, the in-memory images queued behind it (up to
// kSeriesImages in all): those already there, then those that arrive within
// `patience` of the start. A path or an error notice ends the group and
// stays queued.
std::vector<WorkItem> take_group(WorkItem&& first, WorkReceiver& queue, std::chrono::nanoseconds patience);

// How long a queue worker waits for the images of its first group, before
// it knows how long a group takes: about one pass of a large frame alone, so
// that a producer that keeps up fills the first group too (a short stream
// would otherwise pay single-frame passes for a good share of its frames),
// at the price of that much delay before the first result.
inline constexpr std::chrono::milliseconds kFirstGroupPatience{20};

// How long a queue worker waits for the next image of a group, given how
// long its previous group took: that long, but never more than a tenth of
// a second, so that a producer that is slow (or waits for the results)
// still gets them promptly.
std::chrono::nanoseconds group_patience(std::chrono::nanoseconds previous_group);

// One background thread integrating the in-memory images in groups of
// consecutive ones (process_series) on the process-wide pool, sending each
// group's records in index order as the group is done.
ResultReceiver stream_images_1d(const CoreHandle& core, std::vector<ImageRef> images, const Request& request);

}  // namespace velquist::batch
