// Frames and masks decoded from TIFF files written by an independent writer
// (tests/fixtures/make_tiff_fixtures.py, run by ctest before these tests).
// The directory named by VELQUIST_TIFF_FIXTURES holds the files, the expected
// values of each and a manifest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "frame/frame.hpp"
#include "mask/mask.hpp"

namespace {

struct Fixture {
  std::string file;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::string values_file;  // "-" for files that must fail
  std::string mask_file;    // "-" unless the fixture is a mask case
};

std::string fixture_dir() {
  const char* dir = std::getenv("VELQUIST_TIFF_FIXTURES");
  return dir != nullptr ? dir : "";
}

std::map<std::string, Fixture> read_manifest() {
  std::map<std::string, Fixture> manifest;
  std::ifstream in(fixture_dir() + "/manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, rows, cols;
    Fixture f;
    fields >> name >> f.file >> rows >> cols >> f.values_file >> f.mask_file;
    if (rows != "-") {
      f.rows = std::stoul(rows);
      f.cols = std::stoul(cols);
    }
    manifest[name] = f;
  }
  return manifest;
}

const std::map<std::string, Fixture>& manifest() {
  static const std::map<std::string, Fixture> m = read_manifest();
  return m;
}

// The fixture of a case; fails the test when the fixtures are missing.
const Fixture* fixture(const std::string& name) {
  const auto it = manifest().find(name);
  if (it == manifest().end()) {
    ADD_FAILURE() << "no fixture '" << name << "' in " << fixture_dir()
                  << "/manifest.tsv: run tests/fixtures/make_tiff_fixtures.py DIR and set "
                     "VELQUIST_TIFF_FIXTURES=DIR (ctest does both)";
    return nullptr;
  }
  return &it->second;
}

std::string path_of(const Fixture& f) { return fixture_dir() + "/" + f.file; }

template <class T>
std::vector<T> read_raw(const std::string& file) {
  std::ifstream in(fixture_dir() + "/" + file, std::ios::binary | std::ios::ate);
  std::vector<T> out(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

// Values are compared bit for bit: every conversion is exact or to nearest,
// so there is no tolerance, and NaN payloads and the sign of zero count.
// Even JPEG needs none: the expected values are what an independent decoder
// (libjpeg-turbo inside imagecodecs) makes of the same file.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
      ADD_FAILURE() << "first difference at element " << i << ": " << got[i] << " instead of "
                    << want[i];
      return;
    }
  }
}

std::string test_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// ---- frames ----

const char* const kFrameFixtures[] = {
    // every sample type, both byte orders
    "u1_le", "u2_le", "u4_le", "u8_le", "i1_le", "i2_le", "i4_le", "i8_le", "f4_le", "f8_le",
    "u2_be", "i4_be", "u8_be", "i8_be", "f4_be", "f8_be",
    // layouts
    "bigtiff_u2", "bigtiff_f8_be", "tiled_u2", "tiled_f8_be", "strips_of_5_rows_i2", "one_row_f4",
    "one_column_u1", "tiny_u1",
    // compressions and predictors
    "lzw_u2", "adobe_deflate_f4", "deflate_i4", "packbits_u1", "packbits_i2_runs",
    "lzw_horizontal_u2", "deflate_horizontal_i8_be", "lzw_horizontal_u4_tiled",
    "deflate_floatingpoint_f4", "deflate_floatingpoint_f8_be_tiled", "jpeg_u1",
    // row order, exact and nearest conversions, first page only
    "rows_3x2_u2", "extremes_i2", "extremes_u4", "extremes_u8", "extremes_i8", "multipage_u2",
    // the mask fixtures are frames too
    "mask_first_row_u1", "mask_any_nonzero_u1", "mask_floats_f4", "mask_signed_i2_be",
    "mask_doubles_f8_lzw"};

class FrameFile : public ::testing::TestWithParam<const char*> {};

TEST_P(FrameFile, LoadsBottomUpAsDoubles) {
  const Fixture* f = fixture(GetParam());
  ASSERT_NE(f, nullptr);
  const velquist::frame::Image image = velquist::frame::load_frame(path_of(*f));
  EXPECT_EQ(image.path, path_of(*f));
  EXPECT_EQ(image.rows, f->rows);
  EXPECT_EQ(image.cols, f->cols);
  expect_same_bits(image.values, read_raw<double>(f->values_file));
}

INSTANTIATE_TEST_SUITE_P(Tiff, FrameFile, ::testing::ValuesIn(kFrameFixtures), test_name);

// ---- masks ----

const char* const kMaskFixtures[] = {"mask_first_row_u1", "mask_any_nonzero_u1", "mask_floats_f4",
                                     "mask_signed_i2_be", "mask_doubles_f8_lzw"};

class MaskFile : public ::testing::TestWithParam<const char*> {};

TEST_P(MaskFile, NonZeroSamplesMaskBottomUp) {
  const Fixture* f = fixture(GetParam());
  ASSERT_NE(f, nullptr);
  const velquist::mask::Mask mask = velquist::mask::load_mask_file(path_of(*f));
  EXPECT_EQ(mask.rows, f->rows);
  EXPECT_EQ(mask.cols, f->cols);
  EXPECT_EQ(mask.values, read_raw<std::uint8_t>(f->mask_file));
}

INSTANTIATE_TEST_SUITE_P(Tiff, MaskFile, ::testing::ValuesIn(kMaskFixtures), test_name);

// ---- failures ----

struct Broken {
  const char* name;
  const char* message;  // the whole description, or a part of libtiff's
  bool exact;
};

const Broken kBrokenFixtures[] = {
    {"missing", "No such file or directory (os error 2)", true},
    {"empty", "Cannot read TIFF header", true},
    {"not_tiff", "Not a TIFF", false},
    {"truncated_header", "Cannot read TIFF header", true},
    {"truncated_data", "Read error", false},
    {"bad_directory_offset", "directory", false},
    {"corrupt_lzw", "not yet in table", false},
    {"rgb_u1", "image has 3 samples per pixel; only single-sample images are supported", true},
    {"two_planes_u2", "image has 2 samples per pixel; only single-sample images are supported",
     true},
    {"half_float",
     "unsupported sample type: 16-bit floating point; supported are 8, 16, 32 and 64-bit "
     "integers and 32 and 64-bit floating point",
     true},
    {"complex_f4", "unsupported sample type: 64-bit complex floating point", false},
    {"huge_strips_f8", "StripByteCounts", false},
    {"huge_strips_u1", "Integer overflow", false},
    {"huge_tiles_f8", "image of 2147483632 x 2147483632 samples is too large to load", true},
};

class BrokenFile : public ::testing::TestWithParam<Broken> {};

std::string load_error(void (*load)(const std::string&), const std::string& path) {
  try {
    load(path);
  } catch (const velquist::InvalidValue& e) {
    return e.what();
  }
  return "(no error)";
}

void load_as_frame(const std::string& path) { velquist::frame::load_frame(path); }
void load_as_mask(const std::string& path) { velquist::mask::load_mask_file(path); }

// Frames and masks refuse the same files with the same bare description, and
// libtiff prints nothing of its own.
TEST_P(BrokenFile, FailsWithDescriptionOnly) {
  const Broken& c = GetParam();
  const Fixture* f = fixture(c.name);
  ASSERT_NE(f, nullptr);
  for (auto* load : {load_as_frame, load_as_mask}) {
    ::testing::internal::CaptureStderr();
    const std::string message = load_error(load, path_of(*f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.exact) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiff, BrokenFile, ::testing::ValuesIn(kBrokenFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// Every fixture the generator writes is checked by one of the tables above.
TEST(TiffFixtures, AllChecked) {
  std::set<std::string> checked(std::begin(kFrameFixtures), std::end(kFrameFixtures));
  for (const Broken& b : kBrokenFixtures) checked.insert(b.name);
  ASSERT_FALSE(manifest().empty()) << "no fixtures in " << fixture_dir();
  for (const auto& [name, f] : manifest()) EXPECT_TRUE(checked.count(name)) << name;
}

// Threads loading different files at once each get their own file's values
// or messages, never another's.
TEST(TiffFixtures, ConcurrentLoadsKeepTheirOwnResults) {
  // Outcome of one load: the values' bytes, or the error message.
  auto outcome = [](const std::string& path) -> std::string {
    try {
      const std::vector<double> v = velquist::frame::load_frame(path).values;
      return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (const auto& [name, f] : manifest()) {
    paths.push_back(path_of(f));
    expected.push_back(outcome(paths.back()));
  }
  ASSERT_FALSE(paths.empty());
  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts at a different file, so different files overlap.
        for (std::size_t k = 0; k < paths.size(); ++k) {
          const std::size_t i = (k + t * 7) % paths.size();
          if (outcome(paths[i]) != expected[i]) wrong[t].push_back(paths[i]);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(wrong[t].empty())
        << "thread " << t << " got a different result for " << wrong[t].front();
  }
}

}  // namespace
