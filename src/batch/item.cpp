#include "batch/item.hpp"

#include <exception>
#include <new>

namespace velquist::batch {

const std::string& item_name(const WorkPayload& payload) {
  if (const auto* p = std::get_if<FilePath>(&payload)) return p->path;
  if (const auto* image = std::get_if<frame::Image>(&payload)) return image->path;
  return std::get<ErrorNotice>(payload).name;
}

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

BatchRecord integrate_loaded(integration::IntegratorCore& core, const frame::Image& image,
                             const std::string& name, const Request& request) {
  try {
    integration::Outcome outcome = integration::integrate(core, integration::slice_of(image), request);
    if (auto* cake = std::get_if<integration::Result2d>(&outcome)) {
      return BatchRecord{name, std::move(*cake), std::nullopt};
    }
    return BatchRecord{name, std::get<integration::Result1d>(std::move(outcome)), std::nullopt};
  } catch (...) {
    return BatchRecord::failed(name, describe_current_exception());
  }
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

BatchRecord process_item(integration::IntegratorCore& core, const WorkPayload& payload,
                         const Request& request) noexcept {
  if (const auto* image = std::get_if<frame::Image>(&payload)) return process_image(core, *image, request);
  if (const auto* path = std::get_if<FilePath>(&payload)) return process_path(core, path->path, request);
  try {
    const auto& notice = std::get<ErrorNotice>(payload);
    return BatchRecord::failed(notice.name, notice.text);
  } catch (...) {
    return last_resort();
  }
}

}  // namespace velquist::batch
