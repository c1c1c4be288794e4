// File formats whose hot loops the layer leaves to the engine: the CBF
// byte-offset compression, decoded straight into the frame's own integer type
// and row order (one pass, no intermediate 64-bit array, no flip copy), and
// the rows of text patterns.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/byte_offset.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {
namespace {

template <class T>
py::array decode_as(const std::uint8_t* data, std::size_t size, std::size_t rows, std::size_t cols,
                    bool flip) {
  py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  T* values = out.mutable_data();
  {
    py::gil_scoped_release released;
    frame::decode_byte_offset(data, size, values, rows, cols, flip);
  }
  return out;
}

// Rows of numbers as text: 17 significant digits (the shortest "%.17g" that
// reads back to the same double), columns parted by a space, every row ended
// by a newline; NaN of either sign is "nan", as Python writes it.
std::string text_rows(const double* values, std::size_t rows, std::size_t cols) {
  std::string out;
  out.reserve(rows * cols * 25);
  char number[64];
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) out += ' ';
      const double x = values[r * cols + c];
      if (std::isnan(x)) {
        out += "nan";
        continue;
      }
      const auto end = std::to_chars(number, number + sizeof number, x, std::chars_format::general, 17).ptr;
      out.append(number, end);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

void register_formats(py::module_& m) {
  m.def(
      "text_rows",
      [](const DoubleArray& table) {
        if (table.ndim() != 2) throw py::value_error("text rows come from a 2-D table");
        const auto rows = static_cast<std::size_t>(table.shape(0)), cols = static_cast<std::size_t>(table.shape(1));
        std::string text;
        {
          py::gil_scoped_release released;
          text = text_rows(table.data(), rows, cols);
        }
        return py::bytes(text);
      },
      py::arg("table"),
      "The rows of a 2-D table as text (bytes): each number with 17 significant digits as '%.17g' writes "
      "it, NaN as 'nan', columns parted by one space, each row ended by a newline.");
  m.def(
      "decode_byte_offset",
      [](const py::bytes& content, std::size_t offset, std::size_t rows, std::size_t cols,
         const py::dtype& dtype, bool flip) -> py::array {
        const std::string_view bytes = content;
        if (offset > bytes.size()) throw py::value_error("byte-offset data starts after the end of the content");
        if (cols != 0 && rows > static_cast<std::size_t>(PTRDIFF_MAX) / 8 / cols) {
          throw py::value_error("byte-offset frame of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " pixels is too large");
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
        const std::size_t size = bytes.size() - offset;
        // The bytes object is immutable and held by the caller for the call:
        // decoding it with the interpreter lock released is safe.
        const char kind = dtype.kind();
        const bool native = dtype.byteorder() != '>';
        if ((kind == 'i' || kind == 'u') && native) {
          const bool u = kind == 'u';
          switch (dtype.itemsize()) {
            case 1: return u ? decode_as<std::uint8_t>(data, size, rows, cols, flip)
                             : decode_as<std::int8_t>(data, size, rows, cols, flip);
            case 2: return u ? decode_as<std::uint16_t>(data, size, rows, cols, flip)
                             : decode_as<std::int16_t>(data, size, rows, cols, flip);
            case 4: return u ? decode_as<std::uint32_t>(data, size, rows, cols, flip)
                             : decode_as<std::int32_t>(data, size, rows, cols, flip);
            case 8: return u ? decode_as<std::uint64_t>(data, size, rows, cols, flip)
                             : decode_as<std::int64_t>(data, size, rows, cols, flip);
            default: break;
          }
        }
        throw py::value_error("byte-offset data decodes to native integers, not " + std::string(py::str(dtype)));
      },
      py::arg("content"), py::arg("offset"), py::arg("rows"), py::arg("cols"), py::arg("dtype"),
      py::arg("flip") = false,
      "rows × cols pixels of `dtype` (an integer type) decoded from CBF byte-offset data starting at "
      "content[offset]; with `flip` the first row decoded is the last row of the array. ValueError when "
      "the data ends before the last pixel.");
}

}  // namespace velquist::tools_core
