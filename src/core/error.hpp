#pragma once
// One error tree for the whole core. The binding layer translates these into
// Python exceptions in one place; messages are the exact texts users see.
#include <stdexcept>
#include <string>

namespace velquist {

// Root of every error the core reports on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value the caller supplied is unusable (bad name, bad number, file that
// cannot be parsed, shape mismatch, object in use). Reaches Python as ValueError.
class InvalidValue : public Error {
 public:
  using Error::Error;
};

// The operating system refused a file operation where the caller must see it
// as an I/O failure. Reaches Python as OSError.
class IoError : public Error {
 public:
  using Error::Error;
};

// An internal invariant failed (poisoned lock, missing table). Still an
// orderly exception: it must never abort the interpreter.
class InternalError : public Error {
 public:
  using Error::Error;
};

}  // namespace velquist
