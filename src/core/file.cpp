#include "core/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace velquist::core {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, int& errnum) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    errnum = errno;
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, got);
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) {
        errnum = errno;
        return std::nullopt;
      }
      return content;
    }
  }
}

}  // namespace velquist::core
