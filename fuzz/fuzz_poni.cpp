// libFuzzer harness: PONI files.
#include "fuzz/input_file.hpp"
#include "poni/poni.hpp"

// Reads each fuzz input as a PONI file; only exceptions besides refusals and bad_alloc escape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquist::fuzz::load_input(data, size, [](const std::string& path) { velquist::poni::read_poni_file(path); });
}
