#pragma once
// Private copies of in-memory images in recycled buffers.
//
// A stream that copies its frames (a Python iterator may refill one buffer
// for every item) would otherwise allocate a fresh block for every frame;
// blocks of a large frame come straight from the operating system, and
// faulting them in costs as much as the copy itself. A buffer is handed back
// here when the last reference to its image goes, and the next copy of the
// same size reuses it. The streams of a process share one set (shared()), so
// that a series of short streams finds its buffers faulted in too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/item.hpp"
#include "integration/engine.hpp"

namespace velquist::batch {

class ImageBuffers : public std::enable_shared_from_this<ImageBuffers> {
 public:
  // Keeps at most `kept` idle buffers of at most `kept_bytes` together.
  static std::shared_ptr<ImageBuffers> create(std::size_t kept, std::size_t kept_bytes = SIZE_MAX);

  // The set every stream of the process copies into: at most kSharedBytes
  // idle, and as many buffers as the largest stream asked for (keep()).
  static std::shared_ptr<ImageBuffers> shared();
  static constexpr std::size_t kSharedBytes = std::size_t{512} << 20;

  // Keep at least `kept` idle buffers from now on (within the byte bound):
  // the images one stream may hold at once.
  void keep(std::size_t kept);

  // A copy of `image` named `name`, whose owner gives its buffer back here.
  // Throws std::bad_alloc when there is no memory for it.
  ImageRef copy(std::string name, integration::ImageSlice image);

  std::size_t idle() const;

 private:
  ImageBuffers(std::size_t kept, std::size_t kept_bytes) : kept_(kept), kept_bytes_(kept_bytes) {}
  void give_back(std::vector<double>&& buffer) noexcept;

  mutable std::mutex mutex_;
  std::vector<std::vector<double>> idle_;
  std::size_t idle_bytes_ = 0;
  std::size_t kept_;
  const std::size_t kept_bytes_;
};

}  // namespace velquist::batch
