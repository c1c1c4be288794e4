#pragma once
// One batch item: what goes in (a path, an in-memory image or an error
// notice), what comes out (a record with either a result or an error text),
// and the processing between the two.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "frame/frame.hpp"
#include "integration/engine.hpp"
#include "integration/results.hpp"

namespace velquist::batch {

// Every item of a batch is integrated by the same request.
using Request = integration::Request;

using ItemResult = std::variant<integration::Result1d, integration::Result2d>;

// One item's outcome: exactly one of result and error is present.
struct BatchRecord {
  std::string filename;  // the path as given, or "array[i]" / "iter[i]"
  std::optional<ItemResult> result;
  std::optional<std::string> error;

  static BatchRecord failed(std::string filename, std::string error) {
    return BatchRecord{std::move(filename), std::nullopt, std::move(error)};
  }
};

struct FilePath {
  std::string path;
};

// A failure already known before any work: delivered as a failed record.
struct ErrorNotice {
  std::string name;
  std::string text;
};

// An in-memory image used where it lies: `owner`, when set, keeps the
// values alive for as long as any copy of the reference exists. With
// `owner_follows_result`, a streaming worker hands the owner on with the
// item's result, so that it is released where the result is taken (a Python
// array borrowed from an iterator: on the consumer's thread, which holds the
// interpreter lock); otherwise the worker releases it when the item is done.
struct ImageRef {
  std::string name;
  integration::ImageSlice slice;
  std::shared_ptr<const void> owner;
  bool owner_follows_result = false;
};

// An in-memory image (owned, named in `path`, or borrowed).
using WorkPayload = std::variant<FilePath, frame::Image, ImageRef, ErrorNotice>;

struct WorkItem {
  std::size_t index = 0;
  WorkPayload payload;
};

// The name an item's record carries.
const std::string& item_name(const WorkPayload& payload);

// Load (for a path) and integrate one item with the core's current settings.
// Never throws for a single image: a file that cannot be loaded gives the
// loader's description, and an engine failure (say a mask of another shape)
// gives the engine's message, as a failed record for this item alone. An
// error notice becomes its failed record without any work.
BatchRecord process_item(integration::IntegratorCore& core, const WorkPayload& payload,
                         const Request& request) noexcept;
BatchRecord process_path(integration::IntegratorCore& core, const std::string& path, const Request& request) noexcept;
BatchRecord process_image(integration::IntegratorCore& core, const frame::Image& image,
                          const Request& request) noexcept;
// An image loaded from `path`: its record carries the path.
BatchRecord process_loaded(integration::IntegratorCore& core, const frame::Image& image, const std::string& path,
                           const Request& request) noexcept;

// Several in-memory images under one request, applied together so that a
// table pass serves them all (integrate_many); one record per image, in
// order, each with the bits its image would get alone. When the group fails
// as a whole, its images are retried one by one, so that every failure lands
// on the record of the image that caused it.
std::vector<BatchRecord> process_series(integration::IntegratorCore& core, std::span<const ImageRef> images,
                                        const Request& request) noexcept;

// The in-memory image of a payload as a borrowed reference (valid while the
// payload lives), or nullopt for a path or an error notice.
std::optional<ImageRef> image_ref(const WorkPayload& payload);

// "what()" of the exception in flight, for records and failure reasons.
std::string describe_current_exception();

}  // namespace velquist::batch
