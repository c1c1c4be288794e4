#include "batch/image_buffers.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velquist::batch {

namespace {

std::size_t bytes_of(const std::vector<double>& buffer) { return buffer.capacity() * sizeof(double); }

// Frames from this size on are copied with stores that bypass the cache.
constexpr std::size_t kStreamingBytes = std::size_t{4} << 20;

// out[0, n) = in[0, n) for a frame far larger than the cache, which another
// thread reads later from memory anyway: ordinary stores would first load
// every destination line (a third of the copy's memory traffic, for
// nothing); streaming stores write whole lines. Same bits either way.
void copy_large(const double* in, std::size_t n, double* out) {
#if defined(__SSE2__)
  std::size_t i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 16 != 0; ++i) out[i] = in[i];
  for (; i + 8 <= n; i += 8) {
    _mm_stream_pd(out + i, _mm_loadu_pd(in + i));
    _mm_stream_pd(out + i + 2, _mm_loadu_pd(in + i + 2));
    _mm_stream_pd(out + i + 4, _mm_loadu_pd(in + i + 4));
    _mm_stream_pd(out + i + 6, _mm_loadu_pd(in + i + 6));
  }
  for (; i < n; ++i) out[i] = in[i];
  _mm_sfence();  // the streamed lines reach memory before the image is handed on
#else
  std::copy(in, in + n, out);
#endif
}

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
    // A buffer that served a frame of this size is reused as it is; a new
    // one is filled by the copy itself (no zeroing pass first).
    if (buffer.size() == n && n * sizeof(double) >= kStreamingBytes) {
      copy_large(v, n, buffer.data());
    } else {
      buffer.assign(v, v + n);
    }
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
