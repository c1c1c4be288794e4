// The reader-writer lock that remembers a writer's failure.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error.hpp"
#include "core/rw_lock.hpp"

namespace {

using velquist::core::PoisonableRwLock;

// The write guard here is taken and released inside a handler, after the failure has already been
// caught. The test checks that this leaves the lock unpoisoned and still open to readers.
TEST(PoisonableRwLock, FailureBeforeTheWriteLockLeavesItHealthy) {
  PoisonableRwLock lock("state lock poisoned");
  try {
    throw std::runtime_error("computing failed");
  } catch (const std::runtime_error&) {
    PoisonableRwLock::WriteGuard guard(lock);  // an exception already in flight does not count
  }
  EXPECT_FALSE(lock.poisoned());
  lock.read();
}

// An exception thrown while the guard holds the write lock poisons the lock. From then on, readers
// and new writers get InternalError carrying the message given at construction.
TEST(PoisonableRwLock, FailureWithTheWriteLockHeldPoisonsIt) {
  PoisonableRwLock lock("state lock poisoned");
  EXPECT_THROW(
      {
        PoisonableRwLock::WriteGuard guard(lock);
        throw std::runtime_error("half written");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  try {
    lock.read();
    FAIL() << "a poisoned lock must refuse readers";
  } catch (const velquist::InternalError& e) {
    EXPECT_STREQ(e.what(), "state lock poisoned");
  }
  // A poisoned lock refuses a new write guard too, not only readers.
  EXPECT_THROW(PoisonableRwLock::WriteGuard{lock}, velquist::InternalError);
}

}  // namespace
