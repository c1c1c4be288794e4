#pragma once
// Long calls run their C++ work without the interpreter lock, so that other
// Python threads (a GUI, a network loop, a progress ticker) keep running
// meanwhile.
//
// The work must touch no Python object: every argument is converted before,
// and every Python result is built after. What the work reads from Python
// objects (arrays used in place, an Integrator's core) stays alive through
// the call's own references, and the object borrows taken before stay held,
// so the thread binding, the in-use rule and the "Already borrowed" rules
// hold unchanged while the lock is released.
//
// Only the main thread runs the interpreter's signal handlers. There the work
// runs on a helper thread while the calling thread waits in short timed waits
// and runs the handlers in between (Ctrl-C). A handler that raises asks the
// work to stop at its next chunk (core::StopFlag); once it has stopped, the
// handler's exception is raised from the call.
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/common.hpp"

namespace velquist::python {

// How often a waiting call runs the signal handlers: well inside the 0.2 s a
// user expects Ctrl-C to take.
inline constexpr std::chrono::milliseconds kSignalPoll{20};

namespace detail {
void run_without_gil(void (*run)(void*), void* work);
}  // namespace detail

// work() with the interpreter lock released; its result is returned (or its
// exception rethrown) with the lock held again.
template <class F>
auto without_gil(F&& work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto call = [](void* w) { (*static_cast<std::remove_reference_t<F>*>(w))(); };
    detail::run_without_gil(call, &work);
  } else {
    std::optional<R> out;
    auto fill = [&] { out.emplace(work()); };
    detail::run_without_gil([](void* f) { (*static_cast<decltype(fill)*>(f))(); }, &fill);
    return std::move(*out);
  }
}

}  // namespace velquist::python
