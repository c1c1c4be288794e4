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

ItemResult run_engine(integration::IntegratorCore& core, const frame::Image& image, BatchKind kind,
                      const BatchParams& params) {
  namespace ig = integration;
  const std::size_t nr = params.n_radial, na = params.n_azimuthal;
  switch (kind) {
    case BatchKind::Plain1d: return ig::integrate1d(core, image, params.n_points);
    case BatchKind::Errors1d: return ig::integrate1d_with_errors(core, image, params.n_points);
    case BatchKind::Std1d:
      return ig::integrate1d_spread_from_slice(core, ig::slice_of(image), params.n_points, params.errors);
    case BatchKind::Plain2d:
      if (params.azimuthal_range) return ig::integrate2d_range(core, image, nr, na, *params.azimuthal_range);
      return ig::integrate2d(core, image, nr, na);
    case BatchKind::Errors2d:
      if (params.azimuthal_range) {
        return ig::integrate2d_range_with_errors(core, image, nr, na, *params.azimuthal_range);
      }
      return ig::integrate2d_with_errors(core, image, nr, na);
  }
  return ig::integrate1d(core, image, params.n_points);
}

namespace {

// Only copying a name can fail on the way out (out of memory); the record
// still stands for its item. The text fits the short-string buffer.
BatchRecord last_resort() noexcept { return BatchRecord{{}, std::nullopt, std::string("out of memory")}; }

BatchRecord integrate_loaded(integration::IntegratorCore& core, const frame::Image& image,
                             const std::string& name, BatchKind kind, const BatchParams& params) {
  try {
    return BatchRecord{name, run_engine(core, image, kind, params), std::nullopt};
  } catch (...) {
    return BatchRecord::failed(name, describe_current_exception());
  }
}

}  // namespace

BatchRecord process_image(integration::IntegratorCore& core, const frame::Image& image, BatchKind kind,
                          const BatchParams& params) noexcept {
  try {
    return integrate_loaded(core, image, image.path, kind, params);
  } catch (...) {
    return last_resort();
  }
}

BatchRecord process_loaded(integration::IntegratorCore& core, const frame::Image& image, const std::string& path,
                           BatchKind kind, const BatchParams& params) noexcept {
  try {
    return integrate_loaded(core, image, path, kind, params);
  } catch (...) {
    return last_resort();
  }
}

BatchRecord process_path(integration::IntegratorCore& core, const std::string& path, BatchKind kind,
                         const BatchParams& params) noexcept {
  try {
    frame::Image loaded;
    try {
      loaded = frame::load_frame(path);
    } catch (...) {
      return BatchRecord::failed(path, describe_current_exception());
    }
    return integrate_loaded(core, loaded, path, kind, params);
  } catch (...) {
    return last_resort();
  }
}

BatchRecord process_item(integration::IntegratorCore& core, const WorkPayload& payload, BatchKind kind,
                         const BatchParams& params) noexcept {
  if (const auto* image = std::get_if<frame::Image>(&payload)) return process_image(core, *image, kind, params);
  if (const auto* path = std::get_if<FilePath>(&payload)) return process_path(core, path->path, kind, params);
  try {
    const auto& notice = std::get<ErrorNotice>(payload);
    return BatchRecord::failed(notice.name, notice.text);
  } catch (...) {
    return last_resort();
  }
}

}  // namespace velquist::batch
