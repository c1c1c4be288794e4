// libFuzzer harness: calibrant d-spacing files.
#include "calibration/calibrant.hpp"
#include "fuzz/input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velquist::fuzz::load_input(data, size, [](const std::string& path) {
    const auto calibrant = velquist::calibration::Calibrant::from_file(path);
    calibrant.repr();  // the name taken from the path and the quoting of it
  });
}
