#pragma once
// The Python face of batch integration: the BatchResult and BatchIterator
// classes, the batch methods of Integrator, and the feeder thread that reads
// a Python iterator for a streaming batch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "batch/reorder.hpp"
#include "batch/runner.hpp"
#include "python/common.hpp"
#include "python/integration_result.hpp"
#include "python/integrator.hpp"

namespace velquist::python {

// One item's outcome (immutable): exactly one of result and error is present.
struct PyBatchResult {
  std::string filename;
  std::optional<PyIntegrationResult> result;
  std::optional<std::string> error;
};

// A core record as a BatchResult; 2-D results carry the batch's bin counts.
PyBatchResult to_batch_result(batch::BatchRecord&& record, std::size_t n_radial, std::size_t n_azimuthal);

// The receiving end of one streaming batch, handing results out in input
// order. Not bound to a thread, but used by one thread at a time: __next__
// holds it exclusively, also while it waits without the interpreter lock.
class PyBatchIterator {
 public:
  // `inputs`, when set, keeps the caller's arrays alive for as long as the
  // iterator lives (the workers hold it too, until they are done).
  PyBatchIterator(batch::ResultReceiver receiver, std::uint64_t total, std::size_t n_radial,
                  std::size_t n_azimuthal, std::shared_ptr<const void> inputs = nullptr)
      : receiver_(std::move(receiver)),
        inputs_(std::move(inputs)),
        total_(total),
        n_radial_(n_radial),
        n_azimuthal_(n_azimuthal) {}

  // The next result in input order, waiting for it with the interpreter lock
  // released; nullopt at the end (and on every call after it).
  std::optional<PyBatchResult> next();

  std::uint64_t total() const;
  std::uint64_t completed() const;
  std::optional<double> progress() const;

 private:
  void check_readable() const;

  batch::ResultReceiver receiver_;
  std::shared_ptr<const void> inputs_;
  batch::Reorder<batch::Message> reorder_;
  std::uint64_t total_ = 0;
  std::size_t n_radial_ = 0;
  std::size_t n_azimuthal_ = 0;
  bool ended_ = false;
  bool in_next_ = false;  // guarded by the interpreter lock
};

// Start the detached feeder thread: it takes `iterator` (a new reference the
// feeder owns from now on) and queues its items until the input ends, taking
// the interpreter lock only to advance the iterator and check an item.
// `in_flight` bounds the images queued or in work at once: as many copy
// buffers are recycled.
void start_feeder(py::object iterator, batch::WorkSender queue, std::size_t in_flight);

// Integrator.batch1d, batch2d, batch1d_iter and batch2d_iter.
void add_batch_methods(py::class_<PyIntegrator>& cls);

}  // namespace velquist::python
