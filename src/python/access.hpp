#pragma once
// Thread affinity and borrow tracking for Python objects that own shared
// state (Integrator, MultiIntegrator).
//
// Such an object is bound to the Python thread that created it. Methods that
// change settings take exclusive access, readers shared access; a conflicting
// access (only possible re-entrantly, since the interpreter lock is held for
// the whole call) fails instead of observing a half-made change.
#include <string>
#include <thread>

#include "python/common.hpp"

namespace velquist::python {

class ObjectAccess {
 public:
  explicit ObjectAccess(const char* type_name)
      : type_name_(type_name), owner_(std::this_thread::get_id()) {}

  void check_thread() const {
    if (std::this_thread::get_id() != owner_) {
      PyErr_SetString(PyExc_RuntimeError,
                      (std::string(type_name_) + " is unsendable, but sent to another thread").c_str());
      throw py::error_already_set();
    }
  }

  class Shared {
   public:
    explicit Shared(ObjectAccess& a) : a_(a) { ++a_.borrows_; }
    ~Shared() { --a_.borrows_; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
   private:
    ObjectAccess& a_;
  };

  class Exclusive {
   public:
    explicit Exclusive(ObjectAccess& a) : a_(a) { a_.borrows_ = -1; }
    ~Exclusive() { a_.borrows_ = 0; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
   private:
    ObjectAccess& a_;
  };

  // Shared access from the owning thread.
  Shared shared() {
    check_thread();
    if (borrows_ < 0) fail("Already mutably borrowed");
    return Shared(*this);
  }

  // Exclusive access from the owning thread.
  Exclusive exclusive() {
    check_thread();
    if (borrows_ != 0) fail("Already borrowed");
    return Exclusive(*this);
  }

 private:
  [[noreturn]] static void fail(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    throw py::error_already_set();
  }

  const char* type_name_;
  std::thread::id owner_;
  int borrows_ = 0;  // > 0: shared borrows, −1: exclusive; guarded by the interpreter lock
};

}  // namespace velquist::python
