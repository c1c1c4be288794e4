// CBF byte-offset decoding: hand-made byte strings with known values, every
// escape width at its boundaries, wrap-around into narrow types, flipped rows,
// and data cut anywhere.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "frame/byte_offset.hpp"

namespace velquist::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes written out by hand, as the format describes them, and their values.
struct Known {
  // Used to build the gtest name of each case.
  const char* name;
  Bytes bytes;
  // The decoded pixels. Their count is the number of pixels the decoder is asked for, so any bytes
  // beyond them are left unread.
  std::vector<std::int64_t> values;
};

// Each case is decoded as one row whose length is the number of expected values.
const Known kKnown[] = {
    {"one-byte differences", {0x05, 0xFE, 0x7F}, {5, 3, 130}},
    {"-128 needs two bytes", {0x80, 0x80, 0xFF}, {-128}},
    {"two-byte difference", {0x0A, 0x80, 0x00, 0x01}, {10, 266}},
    {"-32768 needs four bytes", {0x80, 0x00, 0x80, 0x00, 0x80, 0xFF, 0xFF}, {-32768}},
    {"four-byte difference", {0x80, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00}, {65536}},
    {"eight-byte difference",
     {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
     {std::int64_t{1} << 32}},
    {"bytes after the last pixel ignored", {0x01, 0x01, 0x80, 0x80}, {1, 2}},
};

class KnownBytes : public ::testing::TestWithParam<Known> {};

TEST_P(KnownBytes, DecodeToTheirValues) {
  const Known& k = GetParam();
  // The output starts at -1, a value no case expects, so a pixel the decoder leaves unwritten
  // shows up as a mismatch.
  std::vector<std::int64_t> out(k.values.size(), -1);
  decode_byte_offset(k.bytes.data(), k.bytes.size(), out.data(), 1, out.size(), false);
  EXPECT_EQ(out, k.values);
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// of the case name becomes an underscore. For example, "-128 needs two bytes" becomes
// "_128_needs_two_bytes".
INSTANTIATE_TEST_SUITE_P(ByteOffset, KnownBytes, ::testing::ValuesIn(kKnown),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// An encoder written from the format's description, for long sequences.
Bytes encode(const std::vector<std::int64_t>& values) {
  Bytes b;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::int64_t prev = 0;
  for (std::int64_t v : values) {
    // The subtraction is done in unsigned arithmetic, so any pair of values gives a defined,
    // wrapped difference instead of signed overflow.
    const std::int64_t d = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(prev));
    prev = v;
    // Each width's lowest value is itself its escape marker, so it must go one width up. For
    // example, a difference of -128 fails the one-byte test and is written as the marker followed
    // by two bytes.
    if (d > INT8_MIN && d <= INT8_MAX) { put(static_cast<std::uint64_t>(d), 1); continue; }
    put(0x80, 1);
    if (d > INT16_MIN && d <= INT16_MAX) { put(static_cast<std::uint64_t>(d), 2); continue; }
    put(0x8000, 2);
    if (d > INT32_MIN && d <= INT32_MAX) { put(static_cast<std::uint64_t>(d), 4); continue; }
    put(0x80000000u, 4);
    put(static_cast<std::uint64_t>(d), 8);
  }
  return b;
}

// Every pair goes from 0 up to d and back to 0, so each width sees both d and -d. For example, d =
// -128 needs two bytes going down and two going back up, and 1 << 40 needs the 8-byte form.
std::vector<std::int64_t> boundary_sequence() {
  std::vector<std::int64_t> v;
  for (std::int64_t d : {0LL, 1LL, -1LL, 127LL, -127LL, -128LL, 128LL, 32767LL, -32767LL, -32768LL, 32768LL,
                         2147483647LL, -2147483647LL, -2147483648LL, 2147483648LL, 1LL << 40}) {
    v.push_back((v.empty() ? 0 : v.back()) + d);
    v.push_back(v.back() - d);  // and back down
  }
  return v;
}

TEST(ByteOffset, EveryEscapeWidthAtItsBoundariesRoundTrips) {
  const auto values = boundary_sequence();
  const Bytes b = encode(values);
  std::vector<std::int64_t> out(values.size());
  // The 32 values are decoded as 2 rows of 16, so the running value carries from the first row
  // into the second.
  decode_byte_offset(b.data(), b.size(), out.data(), 2, values.size() / 2, false);
  EXPECT_EQ(out, values);
}

// Each narrow type keeps the value cast to it. For example, -1 becomes 65535 in uint16 and 1 << 40
// becomes 0.
TEST(ByteOffset, NarrowTypesKeepTheValueModuloTheirWidth) {
  const auto values = boundary_sequence();
  const Bytes b = encode(values);
  std::vector<std::uint16_t> u16(values.size());
  std::vector<std::int32_t> i32(values.size());
  decode_byte_offset(b.data(), b.size(), u16.data(), 1, values.size(), false);
  decode_byte_offset(b.data(), b.size(), i32.data(), 1, values.size(), false);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(u16[i], static_cast<std::uint16_t>(values[i])) << i;
    EXPECT_EQ(i32[i], static_cast<std::int32_t>(values[i])) << i;
  }
}

// With flipping, rows are stored bottom-up. The rows [1, 2], [3, 400] and [5, -6] therefore come
// out last row first. The step from 3 to 400 needs a two-byte difference in the middle of a row.
TEST(ByteOffset, FlippedRowsComeInReverseOrder) {
  const std::vector<std::int64_t> values = {1, 2, 3, 400, 5, -6};  // 3 rows of 2
  const Bytes b = encode(values);
  std::vector<std::int32_t> out(6);
  decode_byte_offset(b.data(), b.size(), out.data(), 3, 2, true);
  EXPECT_EQ(out, (std::vector<std::int32_t>{5, -6, 3, 400, 1, 2}));
}

// The encoding has no trailing bytes, so every cut, including the empty input at cut 0, drops part
// of at least one pixel. Each cut must therefore throw.
TEST(ByteOffset, DataCutAnywhereIsAnErrorNeverAnOverread) {
  const auto values = boundary_sequence();
  const Bytes full = encode(values);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // An exact-size copy, so that a sanitizer sees any read past the cut.
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::int64_t> out(values.size());
    EXPECT_THROW(decode_byte_offset(part.data(), part.size(), out.data(), 1, values.size(), false),
                 InvalidValue)
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velquist::frame
