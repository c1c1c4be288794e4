#pragma once
// The first image of a TIFF file, decoded into one flat buffer of samples.
// Frames and masks both read their files through here and only differ in how
// they turn samples into pixel values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace velquist::frame {

// One alternative per supported sample type: 8 to 64-bit unsigned and signed
// integers, 32 and 64-bit IEEE floats. The array holds exactly
// width × height samples in native byte order, row-major, top row first (the
// order of the file).
using SampleArray =
    std::variant<std::unique_ptr<std::uint8_t[]>, std::unique_ptr<std::uint16_t[]>,
                 std::unique_ptr<std::uint32_t[]>, std::unique_ptr<std::uint64_t[]>,
                 std::unique_ptr<std::int8_t[]>, std::unique_ptr<std::int16_t[]>,
                 std::unique_ptr<std::int32_t[]>, std::unique_ptr<std::int64_t[]>,
                 std::unique_ptr<float[]>, std::unique_ptr<double[]>>;

struct DecodedImage {
  std::size_t width = 0;
  std::size_t height = 0;
  SampleArray samples;
};

// Decode the first image of the TIFF file at `path`; later images (pages) are
// never read. Strips and tiles, both byte orders, classic and BigTIFF, and
// the compressions and predictors that libtiff decodes are accepted; images
// with more than one sample per pixel are refused.
//
// Throws InvalidValue with a bare description: the operating system's text
// when the file cannot be opened, libtiff's messages or our own when it
// cannot be decoded. Safe to call from many threads at once; nothing is ever
// printed.
DecodedImage read_first_image(const std::string& path);

}  // namespace velquist::frame
