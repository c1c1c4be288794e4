// Masks from bytes and the dimension rule every integration applies first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "mask/mask.hpp"

namespace velquist::mask {
namespace {

TEST(MaskFromBytes, KeepsTheBytesAsGiven) {
  // Nonzero bytes such as 255 and 7 are kept as they are, not turned into 1.
  const Mask m = mask_from_bytes({0, 1, 0, 255, 7, 0}, 2, 3);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 3u);
  EXPECT_EQ(m.values, (std::vector<std::uint8_t>{0, 1, 0, 255, 7, 0}));
}

struct SizeCase {
  const char* name;
  std::size_t n_bytes, rows, cols;
};

class MaskFromBytesRefuses : public ::testing::TestWithParam<SizeCase> {};

// A byte count other than rows·cols gets the same message whether bytes are too few, too many, or
// missing.
TEST_P(MaskFromBytesRefuses, ASizeOtherThanRowsTimesCols) {
  const SizeCase& c = GetParam();
  try {
    mask_from_bytes(std::vector<std::uint8_t>(c.n_bytes, 0), c.rows, c.cols);
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "mask size does not match dimensions");
  }
}

// The lambda uses each case's name as the test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Mask, MaskFromBytesRefuses,
                         ::testing::Values(SizeCase{"short", 5, 2, 3}, SizeCase{"long", 7, 2, 3},
                                           SizeCase{"empty_for_pixels", 0, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DimCase {
  const char* name;
  std::size_t rows, cols;
  const char* message;  // empty: accepted
};

class CheckMask : public ::testing::TestWithParam<DimCase> {};

TEST_P(CheckMask, RowsFirstThenColumns) {
  // The mask is 3×4 in every case; the parameter gives the data shape it is checked against.
  const Mask m = mask_from_bytes(std::vector<std::uint8_t>(12, 0), 3, 4);
  const DimCase& c = GetParam();
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(check_mask(m, c.rows, c.cols));
    return;
  }
  try {
    check_mask(m, c.rows, c.cols);
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Rows are compared before columns, so when both differ only the dim1 mismatch is reported, as the
// 2×9 against 3×4 case shows.
INSTANTIATE_TEST_SUITE_P(
    Mask, CheckMask,
    ::testing::Values(DimCase{"same_shape", 3, 4, ""},
                      DimCase{"transposed", 4, 3, "mask dim1 mismatch: mask = 3, data = 4"},
                      DimCase{"other_cols", 3, 5, "mask dim2 mismatch: mask = 4, data = 5"},
                      DimCase{"both_differ_rows_reported", 2, 9, "mask dim1 mismatch: mask = 3, data = 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadMaskFile, AMissingFileIsRefused) {
  // Only the base Error type is required here, not InvalidValue.
  EXPECT_THROW(load_mask_file("/nonexistent/velquist/mask.tif"), Error);
}

}  // namespace
}  // namespace velquist::mask
