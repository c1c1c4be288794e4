// Merging detectors' raw sums: every pixel weighs as if all detectors were one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "multi/merge.hpp"

namespace velquist::multi {
namespace {

// One bin of one detector: sums over normalised weights and the row's
// weight sum before normalisation.
integration::RawResult1d raw(double S, double N, double V, double K, double scale) {
  integration::RawResult1d r;
  r.radial = {0.5};
  r.signal = {S};
  r.normalization = {N};
  r.variance = std::vector<double>{V};
  r.count = {K};
  r.row_scale = {scale};
  return r;
}

TEST(MergeRaw, WeighsEachDetectorByItsShareOfTheBin) {
  // Detector A reaches the bin with pixels of total weight 100, B with 1.
  // Un-normalised sums: S = 100·2 + 1·9, N = 100·1 + 1·1, V = 100²·0.5 + 1·4.
  const auto out = merge_raw({raw(2.0, 1.0, 0.5, 1.0, 100.0), raw(9.0, 1.0, 4.0, 1.0, 1.0)}, true);
  const double S = 209.0, N = 101.0, V = 5004.0;
  EXPECT_NEAR(out.intensity[0], S / N, 1e-15 * S / N);  // a few roundings in the shares
  EXPECT_NEAR((*out.errors)[0], std::sqrt(V) / N, 1e-15 * std::sqrt(V) / N);
}

TEST(MergeRaw, ABinReachedByOneDetectorIsThatDetectorsOwnRatio) {
  // B's row exists but every entry is masked (K = 0): it takes no share.
  const double S = 0.1 + 0.2, N = 0.7, V = 0.3;
  const auto out = merge_raw({raw(S, N, V, 1.0, 37.25), raw(0.0, 0.0, 0.0, 0.0, 5.0)}, true);
  EXPECT_EQ(out.intensity[0], S / N);  // bit for bit
  EXPECT_EQ((*out.errors)[0], std::sqrt(std::fmax(V / (N * N), 0.0)));
}

TEST(MergeRaw, ABinNoDetectorReachesIsZero) {
  const auto out = merge_raw({raw(0, 0, 0, 0, 1.0), raw(0, 0, 0, 0, 1.0)}, true);
  EXPECT_EQ(out.intensity[0], 0.0);
  EXPECT_EQ((*out.errors)[0], 0.0);
}

}  // namespace
}  // namespace velquist::multi
