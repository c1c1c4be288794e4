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

// Which engine operation every item of a batch runs.
enum class BatchKind {
  Plain1d,   // integrate1d
  Errors1d,  // integrate1d_with_errors
  Std1d,     // integrate1d_spread_from_slice, with the errors flag passed on
  Plain2d,   // integrate2d, or integrate2d_range with an azimuthal range
  Errors2d,  // integrate2d_with_errors, or its range form
};

// Per-batch parameters, handed unchanged to every item.
struct BatchParams {
  std::size_t n_points = 0;     // 1-D
  std::size_t n_radial = 0;     // 2-D
  std::size_t n_azimuthal = 0;  // 2-D
  bool errors = false;
  std::optional<integration::AzimuthalRange> azimuthal_range;  // 2-D, radians
};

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
BatchRecord process_item(integration::IntegratorCore& core, const WorkPayload& payload, BatchKind kind,
                         const BatchParams& params) noexcept;
BatchRecord process_path(integration::IntegratorCore& core, const std::string& path, BatchKind kind,
                         const BatchParams& params) noexcept;
BatchRecord process_image(integration::IntegratorCore& core, const frame::Image& image, BatchKind kind,
                          const BatchParams& params) noexcept;
// An image loaded from `path`: its record carries the path.
BatchRecord process_loaded(integration::IntegratorCore& core, const frame::Image& image, const std::string& path,
                           BatchKind kind, const BatchParams& params) noexcept;

// The engine operation of `kind` on a loaded image. Throws the engine's errors.
ItemResult run_engine(integration::IntegratorCore& core, const frame::Image& image, BatchKind kind,
                      const BatchParams& params);

// "what()" of the exception in flight, for records and failure reasons.
std::string describe_current_exception();

}  // namespace velquist::batch
