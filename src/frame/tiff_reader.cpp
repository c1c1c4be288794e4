#include "frame/tiff_reader.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace velquist::frame {

namespace {

// Messages libtiff reports while one file is read. Each open file has its own
// record (handed to libtiff as the handlers' user data), so threads loading
// different files never see each other's messages.
struct Diagnostics {
  std::string path;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

std::string format_message(const Diagnostics& d, const char* module, const char* fmt, va_list ap) {
  va_list sizing;
  va_copy(sizing, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, sizing);
  va_end(sizing);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  }
  // libtiff names the decoder or directory routine that failed, which helps
  // tell a corrupt strip from a malformed directory; when the "module" is the
  // file name itself it adds nothing the caller does not know.
  if (module != nullptr && *module != '\0' && module != d.path) {
    text = std::string(module) + ": " + text;
  }
  return text;
}

// These run inside libtiff's C frames: nothing may propagate out of them.
int capture_error(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
  try {
    auto* d = static_cast<Diagnostics*>(user_data);
    d->errors.push_back(format_message(*d, module, fmt, ap));
  } catch (...) {
  }
  return 1;  // handled: libtiff must not pass it on to the global handlers
}

int capture_warning(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
  try {
    auto* d = static_cast<Diagnostics*>(user_data);
    d->warnings.push_back(format_message(*d, module, fmt, ap));
  } catch (...) {
  }
  return 1;
}

// A few libtiff paths still report through the process-wide handlers, whose
// default prints to stderr. A library must never write to the user's terminal,
// so those are silenced once for the whole process.
void silence_global_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

std::string joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& m : messages) text += (text.empty() ? "" : "; ") + m;
  return text;
}

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// An open TIFF file with its own diagnostics. Not movable: libtiff keeps the
// address of diagnostics_ for the handle's whole life (TIFFClose may report too).
class TiffFile {
 public:
  explicit TiffFile(const std::string& path) {
    silence_global_handlers();
    diagnostics_.path = path;
    if (path.find('\0') != std::string::npos) throw InvalidValue("path contains a NUL byte");

    // Opening the file ourselves gives the operating system's own description
    // of why it cannot be read ("No such file or directory (os error 2)").
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InvalidValue(core::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw InvalidValue(core::os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw InvalidValue(core::os_error_text(EISDIR));
    }

    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(TIFFOpenOptionsAlloc());
    if (!opts) {
      ::close(fd);
      throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), capture_error, &diagnostics_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), capture_warning, &diagnostics_);
    // "r": read only; "m": no memory mapping, so a file truncated by someone
    // else while we read it gives a read error instead of a SIGBUS.
    tif_ = TIFFFdOpenExt(fd, path.c_str(), "rm", opts.get());
    if (tif_ == nullptr) {
      ::close(fd);  // on failure libtiff leaves the descriptor to us
      fail("not a readable TIFF file");
    }
  }
  ~TiffFile() {
    if (tif_ != nullptr) TIFFClose(tif_);  // closes the descriptor too
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* get() const { return tif_; }

  // End the read after a libtiff call failed: with libtiff's error messages
  // for this file, or else `fallback` followed by its warnings (libtiff
  // sometimes gives up on a file having only warned about it). Our own checks
  // throw directly, so that an earlier libtiff complaint never hides their reason.
  [[noreturn]] void fail(const std::string& fallback) const {
    if (!diagnostics_.errors.empty()) throw InvalidValue(joined(diagnostics_.errors));
    if (diagnostics_.warnings.empty()) throw InvalidValue(fallback);
    throw InvalidValue(fallback + " (" + joined(diagnostics_.warnings) + ")");
  }

  template <class T>
  T field(ttag_t tag, const char* name) const {
    T value{};
    if (TIFFGetFieldDefaulted(tif_, tag, &value) != 1) {
      fail(std::string("missing ") + name + " tag");
    }
    return value;
  }

 private:
  Diagnostics diagnostics_;
  TIFF* tif_ = nullptr;
};

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const std::string& what) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw InvalidValue(what);
  return r;
}

std::string sample_type_name(std::uint16_t format, std::uint16_t bits) {
  const std::string size = std::to_string(bits) + "-bit ";
  switch (format) {
    case SAMPLEFORMAT_UINT: return size + "unsigned integer";
    case SAMPLEFORMAT_INT: return size + "signed integer";
    case SAMPLEFORMAT_IEEEFP: return size + "floating point";
    case SAMPLEFORMAT_VOID: return size + "untyped";
    case SAMPLEFORMAT_COMPLEXINT: return size + "complex integer";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return size + "complex floating point";
    default: return size + "sample format " + std::to_string(format);
  }
}

template <class T>
SampleArray allocate(std::uint64_t n) {
  // Left uninitialised: the decoder writes every sample.
  return SampleArray(std::unique_ptr<T[]>(new T[n]));
}

// The sample array for the file's sample type, or an orderly refusal.
SampleArray allocate_samples(std::uint16_t format, std::uint16_t bits, std::uint64_t n) {
  // Untyped samples are read as unsigned integers, as most readers do.
  const bool is_unsigned = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID;
  if (is_unsigned && bits == 8) return allocate<std::uint8_t>(n);
  if (is_unsigned && bits == 16) return allocate<std::uint16_t>(n);
  if (is_unsigned && bits == 32) return allocate<std::uint32_t>(n);
  if (is_unsigned && bits == 64) return allocate<std::uint64_t>(n);
  if (format == SAMPLEFORMAT_INT && bits == 8) return allocate<std::int8_t>(n);
  if (format == SAMPLEFORMAT_INT && bits == 16) return allocate<std::int16_t>(n);
  if (format == SAMPLEFORMAT_INT && bits == 32) return allocate<std::int32_t>(n);
  if (format == SAMPLEFORMAT_INT && bits == 64) return allocate<std::int64_t>(n);
  if (format == SAMPLEFORMAT_IEEEFP && bits == 32) return allocate<float>(n);
  if (format == SAMPLEFORMAT_IEEEFP && bits == 64) return allocate<double>(n);
  throw InvalidValue("unsupported sample type: " + sample_type_name(format, bits) +
                     "; supported are 8, 16, 32 and 64-bit integers and 32 and 64-bit "
                     "floating point");
}

unsigned char* bytes_of(SampleArray& samples) {
  return std::visit([](auto& p) { return reinterpret_cast<unsigned char*>(p.get()); }, samples);
}

// Strips hold whole rows, top to bottom; each decodes straight into its place
// in the sample buffer. libtiff writes at most the size we pass, so a strip
// that decodes to less than its rows is caught here and nothing is ever read
// or written past the buffer.
void read_strips(const TiffFile& file, std::uint64_t height, std::uint64_t row_bytes,
                 unsigned char* out) {
  TIFF* tif = file.get();
  const auto rows_per_strip = std::min<std::uint64_t>(
      file.field<std::uint32_t>(TIFFTAG_ROWSPERSTRIP, "RowsPerStrip"), height);
  if (rows_per_strip == 0) throw InvalidValue("invalid RowsPerStrip of 0");
  const std::uint64_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  if (TIFFNumberOfStrips(tif) < strips) {
    throw InvalidValue("image has " + std::to_string(TIFFNumberOfStrips(tif)) + " strips; " +
                       std::to_string(strips) + " are needed for its " + std::to_string(height) +
                       " rows");
  }
  for (std::uint64_t s = 0; s < strips; ++s) {
    const std::uint64_t row0 = s * rows_per_strip;
    const std::uint64_t rows = std::min(rows_per_strip, height - row0);
    const auto want = static_cast<tmsize_t>(rows * row_bytes);
    const tmsize_t got =
        TIFFReadEncodedStrip(tif, static_cast<uint32_t>(s), out + row0 * row_bytes, want);
    if (got < 0) file.fail("failed to decode strip " + std::to_string(s));
    if (got != want) {
      throw InvalidValue("strip " + std::to_string(s) + " decodes to " + std::to_string(got) +
                         " bytes; " + std::to_string(want) + " are needed");
    }
  }
}

// Tiles are decoded whole (edge tiles are padded in the file) into a scratch
// tile, and their part inside the image is copied row by row.
void read_tiles(const TiffFile& file, std::uint64_t width, std::uint64_t height,
                std::uint64_t sample_bytes, unsigned char* out) {
  TIFF* tif = file.get();
  const std::uint64_t tile_w = file.field<std::uint32_t>(TIFFTAG_TILEWIDTH, "TileWidth");
  const std::uint64_t tile_h = file.field<std::uint32_t>(TIFFTAG_TILELENGTH, "TileLength");
  if (tile_w == 0 || tile_h == 0) throw InvalidValue("invalid tile size of 0");
  const std::string too_large = "tile of " + std::to_string(tile_w) + " x " +
                                std::to_string(tile_h) + " samples is too large";
  const std::uint64_t tile_row_bytes = checked_mul(tile_w, sample_bytes, too_large);
  const std::uint64_t tile_bytes = checked_mul(tile_row_bytes, tile_h, too_large);
  if (tile_bytes > static_cast<std::uint64_t>(INT64_MAX)) throw InvalidValue(too_large);
  if (TIFFTileSize64(tif) != tile_bytes) throw InvalidValue("unsupported tile layout");
  std::unique_ptr<unsigned char[]> tile;
  try {
    tile.reset(new unsigned char[tile_bytes]);
  } catch (const std::bad_alloc&) {
    throw InvalidValue(too_large);
  }
  for (std::uint64_t y0 = 0; y0 < height; y0 += tile_h) {
    for (std::uint64_t x0 = 0; x0 < width; x0 += tile_w) {
      const uint32_t index =
          TIFFComputeTile(tif, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0, 0);
      if (index >= TIFFNumberOfTiles(tif)) throw InvalidValue("image has too few tiles");
      const auto want = static_cast<tmsize_t>(tile_bytes);
      const tmsize_t got = TIFFReadEncodedTile(tif, index, tile.get(), want);
      if (got < 0) file.fail("failed to decode tile " + std::to_string(index));
      if (got != want) {
        throw InvalidValue("tile " + std::to_string(index) + " decodes to " +
                           std::to_string(got) + " bytes; " + std::to_string(want) +
                           " are needed");
      }
      const std::uint64_t rows = std::min(tile_h, height - y0);
      const std::uint64_t run = std::min(tile_w, width - x0) * sample_bytes;
      for (std::uint64_t r = 0; r < rows; ++r) {
        std::memcpy(out + ((y0 + r) * width + x0) * sample_bytes,
                    tile.get() + r * tile_row_bytes, run);
      }
    }
  }
}

}  // namespace

DecodedImage read_first_image(const std::string& path) {
  const TiffFile file(path);
  TIFF* tif = file.get();

  const auto spp = file.field<std::uint16_t>(TIFFTAG_SAMPLESPERPIXEL, "SamplesPerPixel");
  if (spp != 1) {
    throw InvalidValue("image has " + std::to_string(spp) +
                       " samples per pixel; only single-sample images are supported");
  }
  const auto depth = file.field<std::uint32_t>(TIFFTAG_IMAGEDEPTH, "ImageDepth");
  if (depth != 1) {
    throw InvalidValue("image has a depth of " + std::to_string(depth) +
                       "; only two-dimensional images are supported");
  }
  const auto bits = file.field<std::uint16_t>(TIFFTAG_BITSPERSAMPLE, "BitsPerSample");
  const auto format = file.field<std::uint16_t>(TIFFTAG_SAMPLEFORMAT, "SampleFormat");

  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1) file.fail("missing ImageWidth tag");
  if (TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1) file.fail("missing ImageLength tag");
  if (w == 0 || h == 0) {
    throw InvalidValue("image has no pixels (" + std::to_string(w) + " x " + std::to_string(h) +
                       ")");
  }

  DecodedImage image;
  image.width = w;
  image.height = h;
  const std::uint64_t sample_bytes = bits / 8;
  const std::string too_large =
      "image of " + std::to_string(w) + " x " + std::to_string(h) + " samples is too large to load";
  const std::uint64_t n = checked_mul(w, h, too_large);
  const std::uint64_t total_bytes = checked_mul(n, sample_bytes, too_large);
  // libtiff sizes are signed; the buffer must also be addressable here.
  if (total_bytes > static_cast<std::uint64_t>(INT64_MAX) || total_bytes > SIZE_MAX) {
    throw InvalidValue(too_large);
  }
  try {
    image.samples = allocate_samples(format, bits, n);
  } catch (const std::bad_alloc&) {
    throw InvalidValue(too_large);
  }

  const std::uint64_t row_bytes = w * sample_bytes;
  unsigned char* out = bytes_of(image.samples);
  if (TIFFIsTiled(tif)) {
    read_tiles(file, w, h, sample_bytes, out);
  } else {
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_bytes) {
      throw InvalidValue("unsupported strip layout");
    }
    read_strips(file, h, row_bytes, out);
  }
  return image;
}

}  // namespace velquist::frame
