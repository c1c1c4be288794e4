// libFuzzer harness: TIFF masks.
#include "fuzz/input_file.hpp"
#include "mask/mask.hpp"

// Loads each fuzz input as a mask file through load_input, which swallows refusals and bad_alloc.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquist::fuzz::load_input(data, size, [](const std::string& path) { velquist::mask::load_mask_file(path); });
}
