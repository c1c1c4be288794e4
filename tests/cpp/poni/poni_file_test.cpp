// PONI file grammar: one table of file contents and the parameters (or the
// error) they give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "poni/detectors.hpp"
#include "poni/poni.hpp"

namespace {

using velquist::poni::PoniParams;
namespace fs = std::filesystem;

// Each case writes a temp file named after the case, so case names must be unique and usable in
// file names. Binary mode keeps CRLF bytes unchanged on the way to the parser.
fs::path write_temp(const std::string& name, const std::string& content) {
  const fs::path path = fs::temp_directory_path() / ("velquist_poni_" + name + ".poni");
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Returns default parameters with one field set through a member pointer, as in
// with(&PoniParams::distance, 0.1).
PoniParams with(double PoniParams::*field, double value) {
  PoniParams p;
  p.*field = value;
  return p;
}

struct Case {
  const char* name;
  std::string content;
  std::optional<PoniParams> expected;  // nullopt: the load fails
  std::string error;                   // the failure's description
};

const double kInf = std::numeric_limits<double>::infinity();

// Positional PoniParams follow pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3,
// wavelength, as all_nine_keys maps 1..9 in file order. A Detector_config line resets pixel sizes
// set by earlier lines even when it names none, while later lines still win. A named detector's
// family size fills only the sizes still at 0.
Case kCases[] = {
    {"empty_file", "", PoniParams{}, ""},
    {"no_space_after_colon", "Distance:0.1\n", with(&PoniParams::distance, 0.1), ""},
    {"extra_spaces", "  Distance  :   0.1   \n", with(&PoniParams::distance, 0.1), ""},
    {"unicode_spaces_trimmed", "Distance:\u3000 0.1\u00a0\n", with(&PoniParams::distance, 0.1), ""},
    {"key_is_case_sensitive", "distance: 0.1\n", PoniParams{}, ""},
    {"last_line_without_newline", "Rot2: 0.25", with(&PoniParams::rot2, 0.25), ""},
    {"later_line_wins", "Rot1: 1\nRot1: 2\n", with(&PoniParams::rot1, 2.0), ""},
    {"crlf_line_endings", "Poni1: 0.05\r\nPoni2: 0.06\r\n",
     PoniParams{0, 0, 0, 0.05, 0.06, 0, 0, 0, 0}, ""},
    {"trailing_remark_fails", "Rot1: 0.1 # tilt\n", std::nullopt, "invalid float literal"},
    {"empty_value_fails", "Rot3:\n", std::nullopt, "cannot parse float from empty string"},
    {"line_without_colon_has_empty_value", "Wavelength\n", std::nullopt,
     "cannot parse float from empty string"},
    {"value_keeps_its_colons", "Wavelength: 1e-10:5\n", std::nullopt, "invalid float literal"},
    {"unknown_key_ignored_whatever_value", "Detectors: Pilatus:1M\nversion: x\n", PoniParams{}, ""},
    {"indented_hash_is_not_a_comment", "  # Distance: 0.5\n", PoniParams{}, ""},
    {"first_column_hash_is_a_comment", "# Distance: 0.5\n", PoniParams{}, ""},
    {"comment_in_any_encoding", "# caf\xe9\nDistance: 0.3\n", with(&PoniParams::distance, 0.3), ""},
    {"invalid_utf8_line_fails_naming_it", "Distance: 0.1\nPoni1: 0.2\nRot1: 0.\xff\nRot2: 3\n",
     std::nullopt, "line 3 is not valid UTF-8"},
    {"pixel_size_then_empty_detector_config",
     "PixelSize1: 1e-4\nDetector_config: {\"orientation\": 3}\n", PoniParams{}, ""},
    {"detector_config_then_pixel_size", "Detector_config: {}\nPixelSize1: 1e-4\n",
     with(&PoniParams::pixel1, 1e-4), ""},
    {"detector_config_pixels_with_list_entry",
     "Detector_config: {\"pixel1\": 7.5e-05, \"pixel2\": 1.72e-4, \"max_shape\": [1043, 981]}\n",
     PoniParams{7.5e-05, 1.72e-4, 0, 0, 0, 0, 0, 0, 0}, ""},
    {"detector_config_bad_number", "Detector_config: {\"pixel1\": 1x}\n", std::nullopt,
     "invalid float literal"},
    {"detector_config_too_short", "Detector_config: {\n", std::nullopt,
     "Detector_config value must be enclosed in single-character delimiters"},
    {"detector_config_multibyte_delimiter", "Detector_config: \xc3\xa9\"pixel1\": 1}\n",
     std::nullopt, "Detector_config value must be enclosed in single-character delimiters"},
    // A named detector of a known family gives the pixel sizes the file leaves at 0.
    {"named_detector_without_pixel_entries", "Detector: Pilatus1M\nDetector_config: {\"orientation\": 3}\n",
     PoniParams{172e-6, 172e-6, 0, 0, 0, 0, 0, 0, 0}, ""},
    {"named_detector_without_config", "Detector: Eiger2 CdTe 4M\nDistance: 0.2\n",
     PoniParams{75e-6, 75e-6, 0.2, 0, 0, 0, 0, 0, 0}, ""},
    {"named_detector_stated_sizes_win",
     "Detector: Pilatus 300K\nDetector_config: {\"pixel1\": 1e-4, \"pixel2\": 2e-4}\n",
     PoniParams{1e-4, 2e-4, 0, 0, 0, 0, 0, 0, 0}, ""},
    {"named_detector_fills_only_the_missing_size", "Detector: maxipix\nPixelSize1: 1e-4\n",
     PoniParams{1e-4, 55e-6, 0, 0, 0, 0, 0, 0, 0}, ""},
    {"unknown_detector_keeps_zero", "Detector: Frelon\n", PoniParams{}, ""},
    {"infinity_any_case", "Distance: -InFinity\n", with(&PoniParams::distance, -kInf), ""},
    {"all_nine_keys",
     "PixelSize1: 1\nPixelSize2: 2\nDistance: 3\nPoni1: 4\nPoni2: 5\nRot1: 6\nRot2: 7\nRot3: 8\n"
     "Wavelength: 9\n",
     PoniParams{1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
};

class PoniFile : public ::testing::TestWithParam<Case> {};

// Failure cases catch only InvalidValue, so a different exception type escapes and fails the test.
// The error text must match exactly.
TEST_P(PoniFile, ReadsParametersOrFails) {
  const Case& c = GetParam();
  const fs::path path = write_temp(c.name, c.content);
  if (c.expected) {
    EXPECT_EQ(velquist::poni::read_poni_file(path.string()), *c.expected);
  } else {
    try {
      velquist::poni::read_poni_file(path.string());
      ADD_FAILURE() << "load succeeded";
    } catch (const velquist::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // EXPECT_* does not return early, so the file is removed whether or not the expectations held.
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Grammar, PoniFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FamilyCase {
  const char* name;
  const char* detector;
  std::optional<double> pixel_m;
};

class DetectorFamilies : public ::testing::TestWithParam<FamilyCase> {};

// The cases show matching ignores case and accepts spaces, underscores, hyphens or nothing between
// parts. Pilatus4 names give 150 µm while Pilatus3 and plain Pilatus names give 172 µm, so they
// must be told apart. Names of no known family give nullopt.
TEST_P(DetectorFamilies, GiveTheFamilysPixelSize) {
  EXPECT_EQ(velquist::poni::family_pixel_size(GetParam().detector), GetParam().pixel_m);
}

INSTANTIATE_TEST_SUITE_P(
    Poni, DetectorFamilies,
    ::testing::Values(FamilyCase{"pilatus", "Pilatus1M", 172e-6}, FamilyCase{"pilatus_cdte", "PILATUS_CdTe_2M", 172e-6},
                      FamilyCase{"pilatus3", "Pilatus3 X 2M", 172e-6}, FamilyCase{"pilatus4", "PILATUS4 4M", 150e-6},
                      FamilyCase{"pilatus4_cdte", "Pilatus4_CdTe_1M", 150e-6}, FamilyCase{"imxpad", "imXPAD S140", 130e-6},
                      FamilyCase{"eiger", "Eiger 500k", 75e-6}, FamilyCase{"eiger2_cdte", "eiger2-cdte-9m", 75e-6},
                      FamilyCase{"jungfrau", "Jungfrau 4M", 75e-6}, FamilyCase{"lambda", "Lambda750k", 55e-6},
                      FamilyCase{"maxipix", "MaxiPIX 2x2", 55e-6}, FamilyCase{"timepix", "Timepix", 55e-6},
                      FamilyCase{"perkin_elmer", "Perkin Elmer", 200e-6}, FamilyCase{"perkin", "Perkin", 200e-6},
                      FamilyCase{"varex", "Varex XRD 4343", 200e-6}, FamilyCase{"xrd", "XRD 1621", 200e-6},
                      FamilyCase{"mar345", "MAR 345", 100e-6}, FamilyCase{"marccd_unknown", "MarCCD", std::nullopt},
                      FamilyCase{"empty", "", std::nullopt}, FamilyCase{"generic", "Detector", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoniFile, MissingFileReportsTheOperatingSystemText) {
  try {
    velquist::poni::read_poni_file("/nonexistent/velquist.poni");
    FAIL();
  } catch (const velquist::InvalidValue& e) {
    // The message is the operating system's text followed by its error number, compared exactly.
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
}

TEST(PoniFile, DirectoryFailsWithReadError) {
  EXPECT_THROW(velquist::poni::read_poni_file(fs::temp_directory_path().string()),
               velquist::InvalidValue);
}

// Number grammar: what parses and what does not.
struct Number {
  const char* text;
  bool ok;
  // value is read only when ok is true.
  double value;
};

class PoniFloat : public ::testing::TestWithParam<Number> {};

TEST_P(PoniFloat, FollowsTheDecimalGrammar) {
  const Number& n = GetParam();
  if (n.ok) {
    const double v = velquist::poni::parse_poni_float(n.text);
    // NaN never equals itself, so NaN cases are checked with isnan.
    if (std::isnan(n.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, n.value);
    }
  } else {
    EXPECT_THROW(velquist::poni::parse_poni_float(n.text), velquist::InvalidValue);
  }
}

// Overflow gives infinity and underflow gives 0 rather than an error; inf and nan parse in any
// case with an optional sign. A bare dot, a missing exponent or mantissa, hex, underscores, inner
// spaces, doubled signs, a truncated "infinit" and type suffixes all fail.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PoniFloat,
    ::testing::Values(Number{"0.1", true, 0.1}, Number{".5", true, 0.5}, Number{"5.", true, 5.0},
                      Number{"+1.5E-3", true, 1.5e-3}, Number{"-2e2", true, -200.0},
                      Number{"1e400", true, kInf}, Number{"1e-400", true, 0.0},
                      Number{"inf", true, kInf}, Number{"+INF", true, kInf},
                      Number{"nan", true, std::nan("")}, Number{"-NaN", true, std::nan("")},
                      Number{".", false, 0}, Number{"e5", false, 0}, Number{"1e", false, 0},
                      Number{"0x10", false, 0}, Number{"1_000", false, 0}, Number{"1 0", false, 0},
                      Number{"--1", false, 0}, Number{"infinit", false, 0},
                      Number{"1.5f", false, 0}),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores, so every other character becomes
      // '_'. The index suffix keeps names unique, e.g. "-NaN" at index 10 becomes "_NaN_10".
      std::string name;
      for (const char* p = info.param.text; *p; ++p) {
        const char ch = *p;
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name + "_" + std::to_string(info.index);
    });

}  // namespace

// What the layer writes, the module reads back to the same bits.
class PoniWriter : public ::testing::TestWithParam<velquist::poni::PoniParams> {};

TEST_P(PoniWriter, TextReadsBackExactly) {
  const velquist::poni::PoniParams& p = GetParam();
  const std::string text = velquist::poni::format_poni(p, {"written by a test", "second comment"});
  // rfind with position 0 matches only at the start, so the text must begin with the comments as
  // '# ' lines and then PixelSize1.
  EXPECT_EQ(text.rfind("# written by a test\n# second comment\nPixelSize1: ", 0), 0u);
  const velquist::poni::PoniParams back = velquist::poni::parse_poni_text(text);
  EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);  // bitwise: -0.0 and NaN included
}

// The cases include a subnormal, ±infinity, -0.0, NaN and 1/3, so the written text must carry
// every bit of each double.
INSTANTIATE_TEST_SUITE_P(
    Poni, PoniWriter,
    ::testing::Values(velquist::poni::PoniParams{},
                      velquist::poni::PoniParams{172e-6, 75e-6, 0.1, 0.01, -0.0, 1.0 / 3.0, -2e-300, 1e300, 1e-10},
                      velquist::poni::PoniParams{5e-324, 1.0, std::numeric_limits<double>::infinity(),
                                                 -std::numeric_limits<double>::infinity(),
                                                 std::numeric_limits<double>::quiet_NaN(), 0.1, 0.2, 0.3, 0.7e-10}));

TEST(PoniWriter, RefusesACommentThatWouldStartALine) {
  // A comment with a newline would put "Distance: 5" on a line of its own, where it would be read
  // back as a key, so the writer refuses it.
  EXPECT_THROW(velquist::poni::format_poni({}, {"one\nDistance: 5"}), velquist::InvalidValue);
}

TEST(PoniFile, ReadsOnlyRegularFilesWhenAsked) {
  // The process id keeps directories of concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("velquist_poni_fifo_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path fifo = dir / "geometry.poni";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes the pipe: a reader that opened it for reading would block.
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir.string()}) {
    try {
      velquist::poni::read_regular_poni_file(path);
      ADD_FAILURE() << path;
    } catch (const velquist::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "not a regular file") << path;
    }
  }
  const fs::path file = dir / "written.poni";
  // The three values fill pixel1, pixel2 and distance; the other fields keep their defaults.
  velquist::poni::write_poni_file(file.string(), {1e-4, 1e-4, 0.1}, {});
  EXPECT_EQ(velquist::poni::read_regular_poni_file(file.string()), (velquist::poni::PoniParams{1e-4, 1e-4, 0.1}));
  // A missing parent directory gives IoError, not InvalidValue.
  EXPECT_THROW(velquist::poni::write_poni_file((dir / "missing" / "x.poni").string(), {}, {}), velquist::IoError);
  fs::remove_all(dir);
}
