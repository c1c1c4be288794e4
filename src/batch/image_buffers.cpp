#include "batch/image_buffers.hpp"

#include <algorithm>
#include <utility>

namespace velquist::batch {

namespace {

std::size_t bytes_of(const std::vector<double>& buffer) { return buffer.capacity() * sizeof(double); }

}  // namespace

std::shared_ptr<ImageBuffers> ImageBuffers::create(std::size_t kept, std::size_t kept_bytes) {
  return std::shared_ptr<ImageBuffers>(new ImageBuffers(kept, kept_bytes));
}

std::shared_ptr<ImageBuffers> ImageBuffers::shared() {
  // Never destroyed: buffers may come back from detached threads while the
  // process ends.
  static auto* const set = new std::shared_ptr<ImageBuffers>(create(0, kSharedBytes));
  return *set;
}

void ImageBuffers::keep(std::size_t kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = std::max(kept_, kept);
}

ImageRef ImageBuffers::copy(std::string name, integration::ImageSlice image) {
  std::vector<double> buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest idle buffer that holds the image, so that frames of mixed
    // sizes keep their large buffers for large frames.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity() >= image.values.size() && (best == idle_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != idle_.end()) {
      idle_bytes_ -= bytes_of(*best);
      buffer = std::move(*best);
      idle_.erase(best);
    }
  }
  const std::size_t n = image.values.size();
  if (image.values.type() == lut::ValueType::Float64) {
    const double* v = image.values.view().as<double>();
    buffer.assign(v, v + n);
  } else {
    buffer.resize(n);
    lut::convert_values(image.values.view(), n, buffer.data());
  }
  auto owned = std::make_shared<std::vector<double>>(std::move(buffer));
  // The owner hands the buffer back instead of freeing it.
  std::shared_ptr<const void> owner(owned.get(), [owned, self = shared_from_this()](const void*) mutable {
    self->give_back(std::move(*owned));
  });
  return ImageRef{std::move(name), {*owned, image.rows, image.cols}, std::move(owner)};
}

void ImageBuffers::give_back(std::vector<double>&& buffer) noexcept {
  std::vector<double> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    const std::size_t bytes = bytes_of(buffer);
    if (idle_.size() < kept_ && bytes <= kept_bytes_ - idle_bytes_) {
      idle_.push_back(std::move(buffer));
      idle_bytes_ += bytes;
      return;
    }
  } catch (...) {  // no room to keep it: free it
  }
  dropped = std::move(buffer);
}

std::size_t ImageBuffers::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace velquist::batch
