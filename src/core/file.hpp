#pragma once
// Whole-file reads for the small text files the module parses.
#include <optional>
#include <string>

namespace velquist::core {

// The bytes of the file at `path`, or nullopt with the operating system's
// error number in `errnum` when it cannot be opened or read to the end.
std::optional<std::string> read_whole_file(const std::string& path, int& errnum);

}  // namespace velquist::core
