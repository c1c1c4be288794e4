#pragma once
// The loaders under fuzzing read files by path, as users call them. Each input
// is written to one in-memory file (memfd), reached by its /proc/self/fd
// path: no disk traffic, and nothing left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "core/error.hpp"

namespace velquist::fuzz {

class InputFile {
 public:
  InputFile() : fd_(memfd_create("velquist-fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  // The file now holds exactly `data`; returns its path.
  const std::string& hold(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// Run `load` on the input as a file. A refusal (velquist::Error) or a size
// the allocator declines (std::bad_alloc, MemoryError in Python) is an
// orderly outcome; anything else escapes and is a finding, as are the
// sanitizers' reports.
template <class Load>
int load_input(const std::uint8_t* data, std::size_t size, Load load) {
  static InputFile file;
  try {
    load(file.hold(data, size));
  } catch (const Error&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

}  // namespace velquist::fuzz
