#pragma once
// Argument conversion, in one place. Every failure names the Python argument
// ("argument 'n_ss': can't convert negative int to unsigned") and keeps the
// interpreter's exception type (TypeError, OverflowError, ...).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/common.hpp"

namespace velquist::python::convert {

// A str as UTF-8. ValueError naming `arg` for text UTF-8 cannot hold (lone
// surrogates, e.g. a file name from os.listdir with an undecodable byte).
std::string to_string(py::handle value, const char* arg);
std::optional<std::string> to_optional_string(py::handle value, const char* arg);

// ---- file-system paths ----

// A path: str, bytes or os.PathLike (pathlib.Path). A str is read as UTF-8,
// as always; a str that UTF-8 cannot hold (the surrogate escapes by which
// os.listdir returns undecodable names) is encoded as os.fsencode does, so
// that every file Python can list can be opened. TypeError naming `arg` for
// other kinds; ValueError naming `arg` for text the file system cannot take
// or a NUL byte (the C library would open a different, shorter name).
std::string to_path(py::handle value, const char* arg);
// Whether `value` is of a path kind (str, bytes, an object with __fspath__).
bool is_path_kind(py::handle value);
// to_path without raising: nullopt with the reason in `why`.
std::optional<std::string> try_path(py::handle value, std::string& why);
// A path's bytes back as str, decoded as os.fsdecode does (names that are
// not UTF-8 come back with the surrogate escapes they were given with).
py::str path_to_str(const std::string& path);

// Unsigned machine word: int-like objects only, negatives refused.
std::size_t to_usize(py::handle value, const char* arg);
std::optional<std::size_t> to_optional_usize(py::handle value, const char* arg);

// The interpreter's float conversion (a float is taken as it is).
double to_f64(py::handle value, const char* arg);
std::optional<double> to_optional_f64(py::handle value, const char* arg);

// Python bool or NumPy bool scalar; integers and other objects are refused.
bool to_bool(py::handle value, const char* arg);

// A tuple (or subclass) of exactly two numbers.
std::pair<double, double> to_f64_pair(py::handle value, const char* arg);
// None, or a tuple (or subclass) of exactly two numbers.
std::optional<std::pair<double, double>> to_optional_pair(py::handle value, const char* arg);
// A tuple (or subclass) of exactly two non-negative integers.
std::pair<std::size_t, std::size_t> to_usize_pair(py::handle value, const char* arg);

// ---- sequences ----

// Any sequence except str (TypeError "Can't extract `str` to `Vec`"),
// borrowed; items are fetched with sequence_items.
py::sequence to_sequence(py::handle value, const char* arg);
// The items of a sequence as new references, in order.
std::vector<py::object> sequence_items(py::handle value, const char* arg);
// A sequence (not str) of numbers.
std::vector<double> to_f64_list(py::handle value, const char* arg);
// A sequence (not str) of tuples of two numbers, e.g. peak lists (d1, d2).
std::vector<std::pair<double, double>> to_pair_list(py::handle value, const char* arg);

// TypeError "argument '<arg>': '<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_cannot_convert(py::handle value, const char* arg, const char* target);

// A dict or subclass, borrowed.
py::dict to_dict(py::handle value, const char* arg);

// Lower-cased with Python's own (full Unicode) str.lower().
std::string lower(const std::string& text);

// ---- images and masks ----

// A read-only borrow of a 2-D NumPy array of one element type.
struct ArrayRef {
  py::array array;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

struct ImagePath { std::string path; };
struct ImageArray { ArrayRef array; };
using ImageInput = std::variant<ImagePath, ImageArray>;

struct MaskPath { std::string path; };
struct MaskArrayU8 { ArrayRef array; };
struct MaskArrayBool { ArrayRef array; };
using MaskInput = std::variant<MaskPath, MaskArrayU8, MaskArrayBool>;

// Try Path (any path kind, see to_path) then Array; TypeError naming `arg`
// and every variant otherwise.
ImageInput to_image_input(py::handle value, const char* arg);
// Try Path, ArrayU8, ArrayBool.
MaskInput to_mask_input(py::handle value, const char* arg);

// ---- batch inputs ----

// A sequence (not str) whose items are all paths (see to_path); ValueError
// naming `arg` and the item for a path that cannot name a file.
std::vector<std::string> to_path_list(py::handle value, const char* arg);

// The images of a batch: tried as Paths (a sequence, not str, of paths; an
// empty sequence matches) and then as Arrays (a sequence of 2-D float64
// arrays); TypeError naming `arg`, BatchImageInput and both variants
// otherwise, ValueError as to_path_list for a path that cannot name a file.
struct BatchPaths { std::vector<std::string> paths; };
struct BatchArrays { std::vector<ArrayRef> arrays; };
using BatchImageInput = std::variant<BatchPaths, BatchArrays>;
BatchImageInput to_batch_image_input(py::handle value, const char* arg);

// The same variants without raising: nullopt when `value` does not match.
std::optional<BatchImageInput> try_batch_image_input(py::handle value);

// A 2-D float64 NumPy array (any layout); TypeError naming `arg` otherwise.
ArrayRef to_f64_matrix(py::handle value, const char* arg);

// True when `value` is a 2-D float64 array (the Array variant of ImageInput).
bool is_float64_matrix(py::handle value);

// The row-major check and borrow: returns a pointer to rows·cols elements in
// row-major order. ValueError "Array must be C-contiguous (row-major) and " +
// dtype_word, or slice_prefix + "The given array is not contiguous or is misaligned.".
const void* borrow_rows(const ArrayRef& a, const char* dtype_word, const char* slice_prefix);

// Only the C-contiguity check of borrow_rows (used where the layout message differs).
void check_row_major(const ArrayRef& a, const char* dtype_word);
// Whether the array's own flags say contiguous and aligned (or it has no elements).
bool is_borrowable(const ArrayRef& a);

}  // namespace velquist::python::convert
