#pragma once
// SplitMix64: the small, fast, well-mixed generator behind every random
// choice of the calibration toolbox. A fixed seed makes every calibration
// call reproducible; one generator serves a whole call.
#include <cstddef>
#include <cstdint>

namespace velquist::calibration {

// Default seeds of the public entry points.
inline constexpr std::uint64_t kRansacDefaultSeed = 0xC0FFEEC0DE123456ULL;
inline constexpr std::uint64_t kRingCenterDefaultSeed = 0xBEAC0CEFF00DF00DULL;

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  // Next output; all arithmetic wraps modulo 2^64.
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // A uniform-enough index in [0, n) (n > 0): the output modulo n.
  std::size_t index(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

}  // namespace velquist::calibration
