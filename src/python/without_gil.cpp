#include "python/without_gil.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "core/stop.hpp"

namespace velquist::python {

namespace {

// Thread identity of the interpreter's main thread, looked up once with the
// lock held (no static-initialisation guard: another thread waiting on one
// while holding the interpreter lock would deadlock).
std::atomic<unsigned long> g_main_thread{0};

bool on_main_thread() {
  unsigned long id = g_main_thread.load(std::memory_order_relaxed);
  if (id == 0) {
    id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    g_main_thread.store(id, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == id;
}

class Completion {
 public:
  // Notifies under the lock: the waiter may return, and destroy this, as
  // soon as the lock is free.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ready_.notify_all();
  }
  // True once finished; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ready_.wait_for(lock, timeout, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
};

// The thread that runs the main thread's calls, kept from one call to the
// next: starting a thread (and the pool's set-up for it) for every call would
// cost more than a short integration takes.
class Helper {
 public:
  // Start job(context), which must not throw, on the helper, and finish
  // `done` after it. False when the helper is busy (a call made by a signal
  // handler while another call waits) or cannot be started.
  bool try_start(void (*job)(void*), void* context, Completion& done) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (...) {
        return false;
      }
      started_ = true;
    }
    job_ = job;
    context_ = context;
    done_ = &done;
    busy_ = true;
    wake_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ != nullptr; });
      Completion* done = done_;
      lock.unlock();
      job_(context_);
      lock.lock();
      // Idle again before the caller wakes up: its next call finds the helper free.
      busy_ = false;
      done_ = nullptr;
      done->finish();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  void (*job_)(void*) = nullptr;
  void* context_ = nullptr;
  Completion* done_ = nullptr;
  bool busy_ = false;
  bool started_ = false;
};

// Deliberately leaked with its thread, which waits for work until the process
// ends. A child made by fork() has no helper thread (and perhaps a helper
// state locked by it): it starts afresh with a new one.
std::atomic<Helper*> g_helper{nullptr};

Helper& helper() {
  static const bool registered = [] {
    g_helper.store(new Helper());
    return pthread_atfork(nullptr, nullptr, [] { g_helper.store(new Helper()); }) == 0;
  }();
  (void)registered;
  return *g_helper.load();
}

// The exception a signal handler raised, held while the work winds down.
struct PendingError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
};

}  // namespace

namespace detail {

void run_without_gil(void (*run)(void*), void* work) {
  if (!on_main_thread()) {
    py::gil_scoped_release nogil;
    run(work);
    return;
  }
  core::StopFlag stop;
  Completion completion;
  std::exception_ptr failure;
  auto body = [&]() noexcept {
    const core::StopScope scope(&stop);
    try {
      run(work);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  auto run_body = [](void* b) noexcept { (*static_cast<decltype(body)*>(b))(); };
  Helper& h = helper();  // made (once) while exceptions can still reach Python
  PendingError raised;
  PyThreadState* state = PyEval_SaveThread();
  std::thread nested;
  if (!h.try_start(run_body, &body, completion)) {
    try {
      nested = std::thread([&] {
        body();
        completion.finish();
      });
    } catch (...) {
      body();  // no thread to spare: run here, without looking at signals
      completion.finish();
    }
  }
  while (!completion.wait_for(kSignalPoll)) {
    if (stop.requested()) continue;  // asked already: wait for the next chunk boundary
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&raised.type, &raised.value, &raised.trace);
      stop.request();
    }
    state = PyEval_SaveThread();
  }
  if (nested.joinable()) nested.join();
  PyEval_RestoreThread(state);
  if (raised.type) {
    // Raised even when the work got to its end: the user asked to stop, and
    // anything the work stored is complete.
    PyErr_Restore(raised.type, raised.value, raised.trace);
    throw py::error_already_set();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace velquist::python
