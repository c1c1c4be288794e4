#pragma once
// Detector frames read from TIFF files.
#include <cstddef>
#include <string>
#include <vector>

namespace velquist::frame {

// A loaded frame: 64-bit values, row-major, rows stored bottom-up (row 0 is
// the last row of the TIFF image).
struct Image {
  std::string path;
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Read the first image of a TIFF file. Throws InvalidValue with the bare
// description of the failure (operating system or TIFF reader text); callers
// add their own prefix ("Failed to load TIFF: ", ...). Safe to call from many
// threads at once; never prints anything.
Image load_frame(const std::string& path);

}  // namespace velquist::frame
