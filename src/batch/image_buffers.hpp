#pragma once
// Private copies of in-memory images in recycled buffers.
//
// A stream that copies its frames (a Python iterator may refill one buffer
// for every item) would otherwise allocate a fresh block for every frame;
// blocks of a large frame come straight from the operating system, and
// faulting them in costs as much as the copy itself. A buffer is handed back
// here when the last reference to its image goes, and the next copy of the
// same size reuses it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/item.hpp"
#include "integration/engine.hpp"

namespace velquist::batch {

class ImageBuffers : public std::enable_shared_from_this<ImageBuffers> {
 public:
  // Keeps at most `kept` idle buffers.
  static std::shared_ptr<ImageBuffers> create(std::size_t kept);

  // A copy of `image` named `name`, whose owner gives its buffer back here.
  // Throws std::bad_alloc when there is no memory for it.
  ImageRef copy(std::string name, integration::ImageSlice image);

  std::size_t idle() const;

 private:
  explicit ImageBuffers(std::size_t kept) : kept_(kept) {}
  void give_back(std::vector<double>&& buffer) noexcept;

  mutable std::mutex mutex_;
  std::vector<std::vector<double>> idle_;
  std::size_t kept_;
};

}  // namespace velquist::batch
