#pragma once
// Order statistics of large arrays of doubles, found without ordering them.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquist::calibration::detail {

// The value of rank k (from 0) among value(0) … value(n − 1), ranked by
// their bit patterns mapped to an unsigned order (the order of <, with −0
// before +0; no NaN). A histogram of the top 16 bits finds the one bucket
// that holds rank k and only that bucket is partially ordered: within a
// bucket all values share their sign, so there < and the bit order agree,
// and equal values have equal bits. Needs k < n.
template <class Value>
inline double value_of_rank(std::size_t n, std::size_t k, Value value) {
  const auto bucket_of = [](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t key = b >> 63 ? ~b : b | (std::uint64_t{1} << 63);
    return static_cast<std::size_t>(key >> 48);
  };
  std::vector<std::size_t> histogram(std::size_t{1} << 16, 0);
  for (std::size_t i = 0; i < n; ++i) ++histogram[bucket_of(value(i))];
  std::size_t bucket = 0, before = 0;
  while (before + histogram[bucket] <= k) before += histogram[bucket++];
  std::vector<double> members;
  members.reserve(histogram[bucket]);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = value(i);
    if (bucket_of(v) == bucket) members.push_back(v);
  }
  const auto at = members.begin() + static_cast<std::ptrdiff_t>(k - before);
  std::nth_element(members.begin(), at, members.end());
  return *at;
}

}  // namespace velquist::calibration::detail
