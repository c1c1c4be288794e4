/*
 * Reads small text files whole and writes files by renaming a finished copy over them. Both
 * readers open the path in their own way and hand the stream to read_all, which enforces
 * kMaxTextFileBytes and reports failures through the `error` out-parameter instead of throwing.
 * write_file_atomically throws IoError and, once its temporary file exists, unlinks it on every
 * failure.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/error.hpp"
#include "core/text.hpp"

namespace velquist::core {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<std::string> read_all(std::FILE* file, std::string& error) {
  std::string content;
  char buffer[8192];
  for (;;) {
    // A read shorter than the buffer ends the loop; ferror tells a failed read from the end of the
    // file, which may also come as a read of zero bytes.
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    // One byte past the limit is enough to know the file is too large.
    if (content.size() + got > kMaxTextFileBytes) {
      error = "file is too large (over " + std::to_string(kMaxTextFileBytes >> 20) + " MiB)";
      return std::nullopt;
    }
    content.append(buffer, got);
    if (got < sizeof buffer) {
      if (std::ferror(file)) {
        error = os_error_text(errno);
        return std::nullopt;
      }
      return content;
    }
  }
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, std::string& error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  return read_all(file.get(), error);
}

std::optional<std::string> read_regular_file(const std::string& path, std::string& error) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a
  // writer. The type is then checked on the open descriptor, not on the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  // fdopen is tried only on a regular file that fstat could describe; once it succeeds the FILE
  // owns fd and fclose closes it.
  File file(stated && S_ISREG(st.st_mode) ? ::fdopen(fd, "rb") : nullptr);
  if (!file) {
    // Nothing owns fd on this path, so it is closed by hand after errno has been read.
    error = !stated || S_ISREG(st.st_mode) ? os_error_text(errno) : "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  return read_all(file.get(), error);
}

void write_file_atomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const auto fail = [&](int errnum) {
    ::unlink(temporary.c_str());
    throw IoError(path + ": " + os_error_text(errnum));
  };
  // O_EXCL: never write through a name someone else created meanwhile.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError(path + ": " + os_error_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes makes no progress, so it is reported as ENOSPC instead of looping for
    // ever.
    if (wrote <= 0) {
      const int errnum = wrote < 0 ? errno : ENOSPC;
      ::close(fd);
      fail(errnum);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // fsync comes before rename so the data is on disk before the name points at it; its error is
  // reported ahead of close's.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) fail(synced ? synced : closed);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace velquist::core
