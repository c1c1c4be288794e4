#include "core/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/text.hpp"

namespace velquist::core {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    // One byte past the limit is enough to know the file is too large.
    if (content.size() + got > kMaxTextFileBytes) {
      error = "file is too large (over " + std::to_string(kMaxTextFileBytes >> 20) + " MiB)";
      return std::nullopt;
    }
    content.append(buffer, got);
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) {
        error = os_error_text(errno);
        return std::nullopt;
      }
      return content;
    }
  }
}

}  // namespace velquist::core
