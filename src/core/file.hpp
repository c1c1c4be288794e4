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

}  // namespace velquist::core
