/*
 * Checks the calibrant reader and its helpers: parsing a d-spacing file into descending spacings,
 * the I/O errors and their quoted lines, naming from the file stem, debug-style quoting, and the
 * angle rule for each ring. The file-based tests write their content through the CalibrantFile
 * fixture, which makes a directory for each test before it runs and removes it afterwards. The
 * grammar and error suites derive from that fixture as well as taking parameters, so each case
 * reads a file of its own. The remaining tests call the free functions and from_d_spacings
 * directly.
 */
#include "calibration/calibrant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velquist::calibration {
namespace {

namespace fs = std::filesystem;

// A file in a fresh temporary directory, removed with the fixture.
class CalibrantFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the current test, so different tests never share one.
    // remove_all first clears anything left behind by an earlier run that did not reach TearDown.
    dir_ = fs::temp_directory_path() /
           ("velquist_calibrant_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode writes the "\r\n" bytes unchanged. The temporary stream is flushed and closed at
    // the end of this statement, before the path is returned and read.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

struct GrammarCase {
  const char* name;
  const char* content;
  std::vector<double> expected;
};

class CalibrantGrammar : public CalibrantFile, public ::testing::WithParamInterface<GrammarCase> {};

TEST_P(CalibrantGrammar, ReadsSpacingsDescending) {
  const GrammarCase& c = GetParam();
  // The file is always named LaB6.D, so the expected name comes from the stem and not from any
  // comment inside the content.
  const Calibrant cal = Calibrant::from_file(write("LaB6.D", c.content));
  EXPECT_EQ(cal.d_spacings(), c.expected);
  EXPECT_EQ(cal.name(), "LaB6");
}

const double kInf = std::numeric_limits<double>::infinity();

// Comments after '#', CRs and blank lines are dropped, and only the first column is read. Zero,
// negative, NaN and -inf values are skipped, while inf is kept. The literal is split after
// "\xC2\xA0" because a hex escape would otherwise swallow the following "2".
INSTANTIATE_TEST_SUITE_P(
    Calibrant, CalibrantGrammar,
    ::testing::Values(
        GrammarCase{"clean", "4.0\n3.0\n2.0\n", {4.0, 3.0, 2.0}},
        GrammarCase{"crlf_blank_comments_no_final_lf",
                    "# LaB6\r\n\r\n4.0 # (100)\r\n   \r\n# only a comment\r\n3.0\r\n2.0", {4.0, 3.0, 2.0}},
        GrammarCase{"extra_columns_ignored", "4.0 3.0\n2.5\t1 0 0 100\n", {4.0, 2.5}},
        GrammarCase{"non_positive_and_nan_skipped", "0\n-1.5\nnan\n2.0\n-inf\n", {2.0}},
        GrammarCase{"infinity_accepted", "inf\n1e0\n", {kInf, 1.0}},
        GrammarCase{"sorted_descending", "3.0\n5.0\n4.0\n", {5.0, 4.0, 3.0}},
        GrammarCase{"unicode_spaces_trimmed", "\xC2\xA0" "2.5\xE2\x80\x83" "7\n", {2.5}}),
    [](const auto& i) { return std::string(i.param.name); });

struct ErrorCase {
  const char* name;
  std::string content;
  std::string message;
};

class CalibrantErrors : public CalibrantFile, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CalibrantErrors, RaiseIoErrorWithMessage) {
  const ErrorCase& c = GetParam();
  const std::string path = write("bad.D", c.content);
  // from_file must throw here; returning normally fails the test.
  try {
    Calibrant::from_file(path);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calibrant, CalibrantErrors,
    ::testing::Values(
        ErrorCase{"word_on_third_line", "4.0\n# c\nabc\n", "could not parse d-spacing on line 3: \"abc\""},
        ErrorCase{"whole_line_quoted", "\n  x1 2 # \"why\"\r\n",
                  "could not parse d-spacing on line 2: \"  x1 2 # \\\"why\\\"\""},
        ErrorCase{"hex_is_not_decimal", "0x10\n", "could not parse d-spacing on line 1: \"0x10\""},
        ErrorCase{"only_skipped_values", "0\n-1.5\nnan\n", "no d-spacing entries found in file"},
        ErrorCase{"empty_file", "", "no d-spacing entries found in file"},
        ErrorCase{"not_utf8", "4.0\n\xff\n", "I/O error: stream did not contain valid UTF-8"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CalibrantFile, MissingFileIsIoErrorWithOsText) {
  try {
    Calibrant::from_file((dir_ / "absent.D").string());
    FAIL() << "no error";
  } catch (const IoError& e) {
    // The message carries the operating system's text and errno 2, the code for a missing file.
    EXPECT_EQ(std::string(e.what()), "I/O error: No such file or directory (os error 2)");
  }
}

struct NameCase {
  const char* name;
  const char* path;
  const char* expected;
};

class CalibrantNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CalibrantNames, FileStem) {
  EXPECT_EQ(calibrant_name_from_path(GetParam().path), GetParam().expected);
}

// Only the last extension is dropped, and trailing "." components and repeated separators are
// ignored. Paths with no usable stem, such as "..", ".", "/" and "", fall back to "calibrant".
INSTANTIATE_TEST_SUITE_P(
    Calibrant, CalibrantNames,
    ::testing::Values(NameCase{"extension", "/data/LaB6.D", "LaB6"},
                      NameCase{"last_extension_only", "Si.std.D", "Si.std"},
                      NameCase{"no_extension", "cal/CeO2", "CeO2"},
                      NameCase{"hidden_file", "dir/.hidden", ".hidden"},
                      NameCase{"trailing_dot_component", "dir/LaB6.D/.", "LaB6"},
                      NameCase{"repeated_separators", "dir//LaB6.D//", "LaB6"},
                      NameCase{"parent_component", "dir/..", "calibrant"},
                      NameCase{"lone_dot", ".", "calibrant"},
                      NameCase{"root", "/", "calibrant"},
                      NameCase{"empty", "", "calibrant"}),
    [](const auto& i) { return std::string(i.param.name); });

struct QuoteCase {
  const char* name;
  std::string text;
  std::string expected;
};

class QuotedText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedText, EscapesLikeADebugString) { EXPECT_EQ(quoted_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Calibrant, QuotedText,
    ::testing::Values(QuoteCase{"plain", "LaB6", "\"LaB6\""},
                      QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"tab_cr_lf_nul", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
                      QuoteCase{"other_control", "\x01\x7f", "\"\\u{1}\\u{7f}\""},
                      QuoteCase{"printable_unicode", "\xC3\xA9\xE2\x84\xAB", "\"\xC3\xA9\xE2\x84\xAB\""},
                      QuoteCase{"zero_width_space", "a\xE2\x80\x8B", "\"a\\u{200b}\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CalibrantRings, AngleRule) {
  // x = λ·1e10 / 2d: 0.5 gives 2·asin(0.5) = π/3; x > 1 has no angle.
  EXPECT_DOUBLE_EQ(*ring_two_theta(1e-10, 1.0), M_PI / 3.0);
  // With d = 0.5, x is exactly 1, so the boundary is inclusive and gives 2·asin(1) = π; exact
  // equality holds.
  EXPECT_EQ(ring_two_theta(1e-10, 0.5), 2.0 * std::asin(1.0));
  EXPECT_FALSE(ring_two_theta(1e-10, 0.49));
  EXPECT_FALSE(ring_two_theta(1e-10, 0.0));
  EXPECT_FALSE(ring_two_theta(1e-10, std::nan("")));
  // A negative wavelength gives a negative x and so a negative angle, rather than no angle.
  EXPECT_DOUBLE_EQ(*ring_two_theta(-1e-10, 1.0), -M_PI / 3.0);

  // The spacings come back sorted as {2.0, 1.0, 0.5, 0.3}. With λ·1e10 = 1 their x values are
  // 0.25, 0.5, 1 and about 1.67, so only the last ring has no angle.
  const Calibrant cal = Calibrant::from_d_spacings("c", {0.3, 2.0, 0.5, 1.0});
  const auto tth = cal.two_theta_rad(1e-10);
  ASSERT_EQ(tth.size(), cal.n_rings());
  EXPECT_TRUE(tth[0] && tth[1] && tth[2]);
  EXPECT_FALSE(tth[3]);  // d = 0.3 Å: x = 1/0.6 > 1
}

TEST(CalibrantRings, FromListKeepsEveryValue) {
  const double nan = std::nan("");
  // Unlike the file reader, this keeps every value, placing infinity first and NaN last.
  const Calibrant cal = Calibrant::from_d_spacings("odd", {nan, 0.0, -1.0, 2.0, kInf});
  ASSERT_EQ(cal.n_rings(), 5u);
  EXPECT_EQ(cal.d_spacings()[0], kInf);
  EXPECT_EQ(cal.d_spacings()[1], 2.0);
  EXPECT_EQ(cal.d_spacings()[2], 0.0);
  EXPECT_EQ(cal.d_spacings()[3], -1.0);
  EXPECT_TRUE(std::isnan(cal.d_spacings()[4]));
  EXPECT_EQ(Calibrant::from_d_spacings("none", {}).n_rings(), 0u);
  EXPECT_EQ(cal.repr(), "Calibrant(name=\"odd\", n_rings=5)");
}

}  // namespace
}  // namespace velquist::calibration
