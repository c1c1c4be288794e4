/*
 * Turns each batch payload into a BatchRecord: a path is loaded and then integrated, an in-memory
 * image is integrated where it lies, and an error notice becomes a failed record. Failures are
 * caught in two layers. The inner layer turns a loader or engine exception into a failed record
 * named for the item. The outer noexcept layer falls back to last_resort when even building that
 * record throws. process_series integrates a group of images in one integrate_many call and, if
 * the group throws, retries each image alone.
 */
#include "batch/item.hpp"

#include <exception>
#include <new>

#include "core/stop.hpp"

namespace velquist::batch {

const std::string& item_name(const WorkPayload& payload) {
  if (const auto* p = std::get_if<FilePath>(&payload)) return p->path;
  if (const auto* image = std::get_if<frame::Image>(&payload)) return image->path;
  if (const auto* ref = std::get_if<ImageRef>(&payload)) return ref->name;
  return std::get<ErrorNotice>(payload).name;
}

// Rethrows the exception in flight to sort it by type, so this must be called only from inside a
// catch block; with no active exception, the bare throw calls std::terminate.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// Only copying a name can fail on the way out (out of memory); the record
// still stands for its item. The text fits the short-string buffer.
BatchRecord last_resort() noexcept { return BatchRecord{{}, std::nullopt, std::string("out of memory")}; }

// A 2D result is moved out when present; otherwise the outcome is taken as 1D, and std::get throws
// if it holds neither.
BatchRecord record_of(const std::string& name, integration::Outcome&& outcome) {
  if (auto* cake = std::get_if<integration::Result2d>(&outcome)) {
    return BatchRecord{name, std::move(*cake), std::nullopt};
  }
  return BatchRecord{name, std::get<integration::Result1d>(std::move(outcome)), std::nullopt};
}

// The catch turns only integration failures into a record; if describe_current_exception or
// failed() itself throws, the exception reaches the caller's last_resort.
BatchRecord integrate_slice(integration::IntegratorCore& core, integration::ImageSlice image,
                            const std::string& name, const Request& request) {
  try {
    return record_of(name, integration::integrate(core, image, request));
  } catch (...) {
    return BatchRecord::failed(name, describe_current_exception());
  }
}

BatchRecord integrate_loaded(integration::IntegratorCore& core, const frame::Image& image,
                             const std::string& name, const Request& request) {
  return integrate_slice(core, integration::slice_of(image), name, request);
}

}  // namespace

BatchRecord process_image(integration::IntegratorCore& core, const frame::Image& image,
                          const Request& request) noexcept {
  try {
    return integrate_loaded(core, image, image.path, request);
  } catch (...) {
    return last_resort();
  }
}

BatchRecord process_loaded(integration::IntegratorCore& core, const frame::Image& image, const std::string& path,
                           const Request& request) noexcept {
  try {
    return integrate_loaded(core, image, path, request);
  } catch (...) {
    return last_resort();
  }
}

BatchRecord process_path(integration::IntegratorCore& core, const std::string& path, const Request& request) noexcept {
  try {
    frame::Image loaded;
    // Load errors get their own handler, so the record carries the loader's message and no
    // integration is attempted.
    try {
      loaded = frame::load_frame(path);
    } catch (...) {
      return BatchRecord::failed(path, describe_current_exception());
    }
    return integrate_loaded(core, loaded, path, request);
  } catch (...) {
    return last_resort();
  }
}

std::vector<BatchRecord> process_series(integration::IntegratorCore& core, std::span<const ImageRef> images,
                                        const Request& request) noexcept {
  std::vector<BatchRecord> records;
  try {
    records.reserve(images.size());  // pushing below never allocates
  } catch (...) {
    return records;  // callers give every image without a record "out of memory"
  }
  try {
    std::vector<integration::ImageSlice> slices;
    slices.reserve(images.size());
    for (const ImageRef& image : images) slices.push_back(image.slice);
    // Outcomes are indexed below as one per slice, in the order of images.
    std::vector<integration::Outcome> outcomes = integration::integrate_many(core, slices, request);
    for (std::size_t i = 0; i < images.size(); ++i) {
      records.push_back(record_of(images[i].name, std::move(outcomes[i])));
    }
    return records;
  } catch (...) {
    // Clearing drops any records pushed before the throw, say 3 of 5, so the retry refills from
    // image 0 and record i stays with image i; capacity is kept, so the retry's pushes do not
    // allocate.
    records.clear();
  }
  // A stopped call is not retried: each image says so at once.
  const bool stopped = core::stop_requested();
  for (const ImageRef& image : images) {
    try {
      records.push_back(stopped ? BatchRecord::failed(image.name, core::Stopped().what())
                                : integrate_slice(core, image.slice, image.name, request));
    } catch (...) {
      // Keeps one record per image, in position, even though last_resort carries an empty name.
      records.push_back(last_resort());
    }
  }
  return records;
}

std::optional<ImageRef> image_ref(const WorkPayload& payload) {
  // Only the name and slice are copied, not the owner, so the reference does not extend the
  // image's lifetime.
  if (const auto* ref = std::get_if<ImageRef>(&payload)) return ImageRef{ref->name, ref->slice, nullptr};
  if (const auto* image = std::get_if<frame::Image>(&payload)) {
    return ImageRef{image->path, integration::slice_of(*image), nullptr};
  }
  return std::nullopt;
}

BatchRecord process_item(integration::IntegratorCore& core, const WorkPayload& payload,
                         const Request& request) noexcept {
  if (const auto* image = std::get_if<frame::Image>(&payload)) return process_image(core, *image, request);
  if (const auto* ref = std::get_if<ImageRef>(&payload)) {
    try {
      return integrate_slice(core, ref->slice, ref->name, request);
    } catch (...) {
      return last_resort();
    }
  }
  if (const auto* path = std::get_if<FilePath>(&payload)) return process_path(core, path->path, request);
  // Reached for ErrorNotice; std::get throws only for a valueless variant, which then yields
  // last_resort.
  try {
    const auto& notice = std::get<ErrorNotice>(payload);
    return BatchRecord::failed(notice.name, notice.text);
  } catch (...) {
    return last_resort();
  }
}

}  // namespace velquist::batch
