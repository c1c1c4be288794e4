// libFuzzer harness: TIFF frames.
#include "frame/frame.hpp"
#include "fuzz/input_file.hpp"

// Loads each fuzz input as a frame file; load_input ignores refusals and declined allocations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquist::fuzz::load_input(data, size, [](const std::string& path) { velquist::frame::load_frame(path); });
}
