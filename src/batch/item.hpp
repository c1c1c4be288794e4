#pragma once
// One batch item: what goes in (a path, an in-memory image or an error
// notice), what comes out (a record with either a result or an error text),
// and the processing between the two.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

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

// An in-memory image carries its item name in `path`.
using WorkPayload = std::variant<FilePath, frame::Image, ErrorNotice>;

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

// "what()" of the exception in flight, for records and failure reasons.
std::string describe_current_exception();

}  // namespace velquist::batch
