#pragma once
// Whole-file reads for the small text files the module parses.
#include <cstddef>
#include <optional>
#include <string>

namespace velquist::core {

// The text files the module parses (PONI files, calibrant d-spacing lists)
// are a few KiB at most. Reading stops past this size, so that a device such
// as /dev/zero or a huge file given by mistake cannot fill the memory.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{4} << 20;

// The bytes of the file at `path`, or nullopt with a description in `error`:
// the operating system's text when the file cannot be opened or read to the
// end, or "file is too large (over 4 MiB)" when it holds more than
// kMaxTextFileBytes bytes.
std::optional<std::string> read_whole_file(const std::string& path, std::string& error);

// The same for a path that must name a regular file: a device, a FIFO or a
// folder is refused with "not a regular file" before anything is read, so
// that reading can neither block on a pipe nor run on without end.
std::optional<std::string> read_regular_file(const std::string& path, std::string& error);

// Write `content` to `path` as a whole: to a new file beside it first, then
// renamed over `path`, so that `path` holds either its old contents or all of
// the new ones, never a part. Throws IoError "<path>: <operating system text>".
void write_file_atomically(const std::string& path, const std::string& content);

}  // namespace velquist::core
