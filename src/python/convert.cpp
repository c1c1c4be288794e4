/*
 * Turns Python argument values into C++ values for the bindings, and raises Python exceptions
 * whose messages begin with "argument '<name>': " so the caller sees which argument failed. The
 * scalar converters for strings, paths, sizes, floats, bools, pairs and sequences call the CPython
 * API directly. On failure they either raise a new error through raise or re-raise the pending
 * error with the argument named. encode_path does the path encoding for single paths, path lists
 * and batch inputs alike. Arrays are checked by array_mismatch and wrapped in ArrayRef without
 * copying, and borrow_rows checks their layout before it hands out the data pointer.
 */
#include "python/convert.hpp"

#include <climits>

namespace velquist::python::convert {

namespace {

// NumPy's "aligned" array flag.
constexpr int kNpyAligned = 0x0100;

// Setting the error indicator first lets pybind11 pick up this exception from error_already_set
// and carry it back to Python with the chosen type.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// For example, prefix("path") gives "argument 'path': ", which every message raised in this file
// starts with.
std::string prefix(const char* arg) { return std::string("argument '") + arg + "': "; }

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// The pending Python error's type and message text; the error is cleared.
std::pair<py::object, std::string> take_error() {
  // Building error_already_set takes the pending error out of the indicator. restore puts it back
  // and PyErr_Clear then drops it, so no error is left pending when its text is used to raise a
  // new one.
  py::error_already_set err;
  py::object type = err.type();
  std::string text = py::str(err.value());
  err.restore();
  PyErr_Clear();
  return {type, text};
}

// Re-raise the pending Python error with the argument named, same type. An
// exception type that cannot be built from one message (UnicodeError and its
// kin need five arguments) becomes the builtin it derives from, so that the
// caller sees a real exception rather than a failure to build one.
[[noreturn]] void reraise_for_argument(const char* arg) {
  auto [type, text] = take_error();
  PyObject* raised = type.ptr();
  // For example, a str with a lone surrogate makes UTF-8 encoding fail with UnicodeEncodeError,
  // and the caller gets ValueError "argument 'x': ..." with the same text.
  if (PyObject_IsSubclass(raised, PyExc_UnicodeError) == 1) raised = PyExc_ValueError;
  raise(raised, prefix(arg) + text);
}

// The bytes of a path-kind value in `out`; returns why it cannot name a file
// (empty when it can), with the exception to raise for it in `type`
// (TypeError when __fspath__ gives neither str nor bytes, else ValueError).
// A str is UTF-8, as str paths have always been read; one that UTF-8 cannot
// hold (the surrogate escapes by which os.listdir returns undecodable names)
// is encoded as os.fsencode does, so every name Python lists opens that file.
std::string encode_path(py::handle value, std::string& out, PyObject*& type) {
  type = PyExc_ValueError;
  // PyOS_FSPath accepts str, bytes or an object whose __fspath__ returns one of them. It returns a
  // new reference, or NULL with an error set.
  PyObject* fspath = PyOS_FSPath(value.ptr());
  if (!fspath) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) type = PyExc_TypeError;
    return take_error().second;
  }
  // Stealing the reference releases the fspath result on every return below.
  py::object path = py::reinterpret_steal<py::object>(fspath);
  py::object bytes;
  if (PyUnicode_Check(fspath)) {
    Py_ssize_t size = 0;
    // The fast path covers any str that UTF-8 can hold. On failure an error is pending and has to
    // be cleared before the fallback encoding is tried.
    if (const char* data = PyUnicode_AsUTF8AndSize(fspath, &size)) {
      out.assign(data, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
      PyObject* encoded = PyUnicode_EncodeFSDefault(fspath);
      if (!encoded) return take_error().second;
      bytes = py::reinterpret_steal<py::object>(encoded);
    }
  } else {
    // PyOS_FSPath only returns str or bytes, so anything that is not str here is bytes.
    bytes = path;
  }
  // `bytes` stays null when the UTF-8 branch already filled `out`.
  if (bytes) out.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  // The C library would stop at the first NUL and open another file.
  if (out.find('\0') != std::string::npos) return "embedded null byte";
  // An empty reason means success; `type` is then not meaningful.
  return {};
}

[[noreturn]] void cannot_convert(py::handle value, const char* arg, const char* target) {
  raise(PyExc_TypeError,
        prefix(arg) + "'" + type_name(value) + "' object cannot be converted to '" + target + "'");
}

}  // namespace

std::string to_string(py::handle value, const char* arg) {
  // PyUnicode_Check also accepts str subclasses. bytes and other types get TypeError, e.g.
  // "argument 'name': 'bytes' object cannot be converted to 'str'".
  if (!PyUnicode_Check(value.ptr())) cannot_convert(value, arg, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) reraise_for_argument(arg);  // lone surrogates cannot be UTF-8: ValueError
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_path_kind(py::handle value) {
  // __fspath__ is looked up on the type, not the instance, as Python's path protocol does, so an
  // attribute set on one object does not make it a path.
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__");
}

// Non-raising form of to_path: the reason goes into `why`, and the exception type that encode_path
// picked is thrown away.
std::optional<std::string> try_path(py::handle value, std::string& why) {
  if (!is_path_kind(value)) {
    why = "'" + type_name(value) + "' object cannot be converted to 'PathLike'";
    return std::nullopt;
  }
  std::string out;
  PyObject* type = nullptr;
  why = encode_path(value, out, type);
  if (!why.empty()) return std::nullopt;
  return out;
}

std::string to_path(py::handle value, const char* arg) {
  if (!is_path_kind(value)) cannot_convert(value, arg, "PathLike");
  std::string out;
  PyObject* type = nullptr;
  const std::string why = encode_path(value, out, type);
  if (!why.empty()) raise(type, prefix(arg) + why);
  return out;
}

// The inverse of encode_path: bytes are decoded with the filesystem encoding, so a name that was
// encoded through surrogate escapes comes back as the same str.
py::str path_to_str(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::optional<std::string> to_optional_string(py::handle value, const char* arg) {
  // None maps to nullopt. Any other value must pass to_string, so an int still raises TypeError.
  if (value.is_none()) return std::nullopt;
  return to_string(value, arg);
}

std::size_t to_usize(py::handle value, const char* arg) {
  // PyNumber_Index accepts int and objects with __index__, and rejects float with TypeError, so
  // 2.0 is not a valid size.
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) reraise_for_argument(arg);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  // The reference is dropped before the error check; the error indicator does not depend on it.
  Py_DECREF(index);
  // -1 is also the value a real input would give for the maximum, so only PyErr_Occurred tells
  // failure apart. A negative int raises OverflowError here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_for_argument(arg);
  // This can only trigger where size_t is narrower than unsigned long long.
  if (v > SIZE_MAX) raise(PyExc_OverflowError, prefix(arg) + "int too big to convert");
  return static_cast<std::size_t>(v);
}

std::optional<std::size_t> to_optional_usize(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_usize(value, arg);
}

double to_f64(py::handle value, const char* arg) {
  // Exact floats skip the general protocol. Ints and objects with __float__ go through
  // PyFloat_AsDouble, so 3 becomes 3.0.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double v = PyFloat_AsDouble(value.ptr());
  // A genuine -1.0 input passes because no error is pending then.
  if (v == -1.0 && PyErr_Occurred()) reraise_for_argument(arg);
  return v;
}

std::optional<double> to_optional_f64(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_f64(value, arg);
}

bool to_bool(py::handle value, const char* arg) {
  // Only True and False pass here. Python ints such as 0 and 1 are not accepted as bools.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  // NumPy's bool scalar converts through its truth value.
  const std::string name = type_name(value);
  // NumPy has named its bool scalar type both bool_ and bool, so both names are checked. The
  // module check keeps other types called bool out.
  if (name == "bool_" || name == "bool") {
    py::handle module = py::type::handle_of(value).attr("__module__");
    if (py::str(module).cast<std::string>() == "numpy") {
      const int truth = PyObject_IsTrue(value.ptr());
      if (truth < 0) reraise_for_argument(arg);
      return truth == 1;
    }
  }
  // Any other type, including int, ends in TypeError "'int' object cannot be converted to 'bool'".
  cannot_convert(value, arg, "bool");
}

namespace {

// The two items of a tuple of length 2.
std::pair<py::handle, py::handle> tuple_pair(py::handle value, const char* arg) {
  // Lists are rejected, so [1.0, 2.0] fails even though it has two items.
  if (!PyTuple_Check(value.ptr())) cannot_convert(value, arg, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  // For example, (1, 2, 3) gives "expected tuple of length 2, but got tuple of length 3".
  if (n != 2) {
    raise(PyExc_TypeError, prefix(arg) + "expected tuple of length 2, but got tuple of length " +
                               std::to_string(n));
  }
  return {PyTuple_GET_ITEM(value.ptr(), 0), PyTuple_GET_ITEM(value.ptr(), 1)};
}

}  // namespace

std::pair<double, double> to_f64_pair(py::handle value, const char* arg) {
  const auto [a, b] = tuple_pair(value, arg);
  return std::make_pair(to_f64(a, arg), to_f64(b, arg));
}

std::optional<std::pair<double, double>> to_optional_pair(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_f64_pair(value, arg);
}

std::pair<std::size_t, std::size_t> to_usize_pair(py::handle value, const char* arg) {
  const auto [a, b] = tuple_pair(value, arg);
  return std::make_pair(to_usize(a, arg), to_usize(b, arg));
}

py::sequence to_sequence(py::handle value, const char* arg) {
  // A str is a Python sequence but is refused here, so "abc" is never split into three items.
  if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, prefix(arg) + "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) cannot_convert(value, arg, "Sequence");
  // A borrowed reference: the caller keeps its own reference to `value`.
  return py::reinterpret_borrow<py::sequence>(value);
}

std::vector<py::object> sequence_items(py::handle value, const char* arg) {
  // The returned sequence is discarded; the call is made only for its type checks and errors.
  to_sequence(value, arg);
  // The size can fail for objects whose __len__ raises; that error is re-raised with the argument
  // named.
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) reraise_for_argument(arg);
  std::vector<py::object> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the py::object takes over.
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    if (!item) reraise_for_argument(arg);
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  return items;
}

std::vector<double> to_f64_list(py::handle value, const char* arg) {
  std::vector<double> out;
  for (const py::object& item : sequence_items(value, arg)) out.push_back(to_f64(item, arg));
  return out;
}

std::vector<std::pair<double, double>> to_pair_list(py::handle value, const char* arg) {
  std::vector<std::pair<double, double>> out;
  for (const py::object& item : sequence_items(value, arg)) out.push_back(to_f64_pair(item, arg));
  return out;
}

// Exported wrapper so that other binding files raise the same message as this file's converters.
void raise_cannot_convert(py::handle value, const char* arg, const char* target) {
  cannot_convert(value, arg, target);
}

py::dict to_dict(py::handle value, const char* arg) {
  // dict subclasses pass; other mappings are rejected.
  if (!PyDict_Check(value.ptr())) cannot_convert(value, arg, "dict");
  return py::reinterpret_borrow<py::dict>(value);
}

std::string lower(const std::string& text) {
  // Python's str.lower is used, so case mapping follows Python's Unicode rules rather than the C
  // locale.
  return py::str(text).attr("lower")().cast<std::string>();
}

// ---- arrays ----

namespace {

enum class Elem { F64, U8, Bool };

const char* elem_name(Elem e) {
  switch (e) {
    case Elem::F64: return "float64";
    case Elem::U8: return "uint8";
    case Elem::Bool: return "bool";
  }
  // Every enumerator returns inside the switch; the trailing return only satisfies the compiler.
  return "";
}

// Why `value` is not a 2-D array of `e`, or empty when it is.
std::string array_mismatch(py::handle value, Elem e) {
  if (!py::isinstance<py::array>(value)) {
    return "'" + type_name(value) + "' object cannot be converted to 'PyArray<" + elem_name(e) +
           ", Ix2>'";
  }
  auto arr = py::reinterpret_borrow<py::array>(value);
  // For example, an array of shape (3,) gives "dimensionality mismatch:\n from=1, to=2".
  if (arr.ndim() != 2) {
    return "dimensionality mismatch:\n from=" + std::to_string(arr.ndim()) + ", to=2";
  }
  py::dtype dt = arr.dtype();
  const char kind = dt.kind();
  // float64 must be in native byte order because its bytes are read directly. uint8 has no byte
  // order, and bool is checked by kind only.
  const bool native = dt.attr("isnative").cast<bool>();
  bool ok = false;
  switch (e) {
    // float32 (itemsize 4) and big-endian float64 on a little-endian machine are both rejected.
    case Elem::F64: ok = kind == 'f' && dt.itemsize() == 8 && native; break;
    case Elem::U8: ok = kind == 'u' && dt.itemsize() == 1; break;
    case Elem::Bool: ok = kind == 'b'; break;
  }
  if (!ok) {
    return "type mismatch:\n from=" + py::str(dt).cast<std::string>() + ", to=" + elem_name(e);
  }
  return {};
}

ArrayRef make_ref(py::handle value) {
  // Callers check with array_mismatch first. The ArrayRef holds the array object, so the data
  // stays alive while the ref exists.
  auto arr = py::reinterpret_borrow<py::array>(value);
  return ArrayRef{arr, static_cast<std::size_t>(arr.shape(0)), static_cast<std::size_t>(arr.shape(1))};
}

// Builds one line of the multi-alternative error, naming the variant and the reason it did not
// match.
std::string variant_line(const char* enum_name, const char* variant, const std::string& why) {
  return std::string("\n- variant ") + variant + " (" + variant + "): TypeError: failed to extract field " +
         enum_name + "::" + variant + ".0, caused by TypeError: " + why;
}

}  // namespace

bool is_float64_matrix(py::handle value) { return array_mismatch(value, Elem::F64).empty(); }

ArrayRef to_f64_matrix(py::handle value, const char* arg) {
  const std::string why = array_mismatch(value, Elem::F64);
  if (!why.empty()) raise(PyExc_TypeError, prefix(arg) + why);
  return make_ref(value);
}

ImageInput to_image_input(py::handle value, const char* arg) {
  // Path kinds are tried first, so a str is never tested as an array. A bad path raises at once
  // from to_path instead of listing the alternatives.
  if (is_path_kind(value)) return ImagePath{to_path(value, arg)};
  const std::string why_array = array_mismatch(value, Elem::F64);
  if (why_array.empty()) return ImageArray{make_ref(value)};
  const std::string why_path =
      "'" + type_name(value) + "' object cannot be converted to 'PyString'";
  raise(PyExc_TypeError, prefix(arg) + "failed to extract enum ImageInput ('Path | Array')" +
                             variant_line("ImageInput", "Path", why_path) +
                             variant_line("ImageInput", "Array", why_array));
}

MaskInput to_mask_input(py::handle value, const char* arg) {
  if (is_path_kind(value)) return MaskPath{to_path(value, arg)};
  // uint8 is tried before bool. A bool array only matches the second check, since its dtype kind
  // is 'b'.
  const std::string why_u8 = array_mismatch(value, Elem::U8);
  if (why_u8.empty()) return MaskArrayU8{make_ref(value)};
  const std::string why_bool = array_mismatch(value, Elem::Bool);
  if (why_bool.empty()) return MaskArrayBool{make_ref(value)};
  const std::string why_path =
      "'" + type_name(value) + "' object cannot be converted to 'PyString'";
  raise(PyExc_TypeError,
        prefix(arg) + "failed to extract enum MaskInput ('Path | ArrayU8 | ArrayBool')" +
            variant_line("MaskInput", "Path", why_path) +
            variant_line("MaskInput", "ArrayU8", why_u8) +
            variant_line("MaskInput", "ArrayBool", why_bool));
}

void check_row_major(const ArrayRef& a, const char* dtype_word) {
  // NumPy strides are in bytes; dividing by the item size gives strides in elements.
  const auto item = static_cast<py::ssize_t>(a.array.itemsize());
  const py::ssize_t s0 = a.array.strides(0) / item;
  const py::ssize_t s1 = a.array.strides(1) / item;
  const auto r = static_cast<py::ssize_t>(a.rows);
  const auto c = static_cast<py::ssize_t>(a.cols);
  // A dimension of length 1 may have any stride, and empty arrays pass. For example, a C-order 3x4
  // float64 array has strides (32, 8), so s0=4 and s1=1 and it passes. Its 4x3 transpose has
  // strides (8, 32), so s1=4 and it is rejected.
  if (r > 0 && c > 0 && ((c != 1 && s1 != 1) || (r != 1 && s0 != c))) {
    raise(PyExc_ValueError, std::string("Array must be C-contiguous (row-major) and ") + dtype_word);
  }
}

bool is_borrowable(const ArrayRef& a) {
  // An empty array needs no data pointer, so it is always accepted.
  if (a.rows * a.cols == 0) return true;
  const int flags = py::detail::array_proxy(a.array.ptr())->flags;
  const bool contiguous = (flags & py::array::c_style) || (flags & py::array::f_style);
  // The raw NumPy flags are read through pybind11's array proxy. The row-major shape was already
  // checked, so either contiguity flag is enough here.
  return contiguous && (flags & kNpyAligned) && a.array.data() != nullptr;
}

const void* borrow_rows(const ArrayRef& a, const char* dtype_word, const char* slice_prefix) {
  // Layout is checked before contiguity and alignment, so a transposed array reports the row-major
  // message.
  check_row_major(a, dtype_word);
  if (!is_borrowable(a)) {
    raise(PyExc_ValueError,
          std::string(slice_prefix) + "The given array is not contiguous or is misaligned.");
  }
  // The pointer is valid only while the array in `a` is alive and not resized.
  return a.array.data();
}

// ---- batch inputs ----

namespace {

// The items of a sequence other than str, or why `value` is not one.
std::optional<std::vector<py::object>> try_sequence_items(py::handle value, std::string& why) {
  // Same checks as to_sequence and sequence_items, but the reason goes into `why` instead of being
  // raised.
  if (PyUnicode_Check(value.ptr())) {
    why = "Can't extract `str` to `Vec`";
    return std::nullopt;
  }
  if (!PySequence_Check(value.ptr())) {
    why = "'" + type_name(value) + "' object cannot be converted to 'Sequence'";
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) {
    // Building error_already_set takes and clears the pending error; only its message is kept.
    why = py::str(py::error_already_set().value());
    return std::nullopt;
  }
  std::vector<py::object> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    if (!item) {
      why = py::str(py::error_already_set().value());
      return std::nullopt;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  return items;
}

// The items as paths, or nullopt with the reason in `why`. `unusable` is set
// (to the exception type to raise) for an item of a path kind that cannot
// name a file, whose index goes in front of the reason; it stays null for an
// item of another kind.
std::optional<BatchPaths> match_paths(const std::vector<py::object>& items, std::string& why,
                                      PyObject*& unusable) {
  BatchPaths out;
  out.paths.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first item that is not a path kind fails the whole match, so a list mixing str and
    // arrays matches neither form.
    if (!is_path_kind(items[i])) {
      why = "'" + type_name(items[i]) + "' object cannot be converted to 'PyString'";
      return std::nullopt;
    }
    std::string path;
    PyObject* type = nullptr;
    why = encode_path(items[i], path, type);
    if (!why.empty()) {
      // For example, a second item "a\0b" gives "item 1: embedded null byte".
      why = "item " + std::to_string(i) + ": " + why;
      unusable = type;
      return std::nullopt;
    }
    out.paths.push_back(std::move(path));
  }
  return out;
}

// Overload for callers that fall back to arrays instead of raising on an unusable path.
std::optional<BatchPaths> match_paths(const std::vector<py::object>& items, std::string& why) {
  PyObject* unusable = nullptr;
  return match_paths(items, why, unusable);
}

// Paths of a batch that are all of a path kind but cannot all name a file:
// ValueError naming `arg`, rather than a kind mismatch.
std::optional<BatchPaths> match_paths_or_raise(const std::vector<py::object>& items, std::string& why,
                                               const char* arg) {
  PyObject* unusable = nullptr;
  auto paths = match_paths(items, why, unusable);
  // Raises only when matching stopped on a path-kind item that cannot name a file. A kind mismatch
  // returns nullopt so that arrays can be tried.
  if (unusable) raise(unusable, prefix(arg) + why);
  return paths;
}

std::optional<BatchArrays> match_arrays(const std::vector<py::object>& items, std::string& why) {
  BatchArrays out;
  out.arrays.reserve(items.size());
  for (const py::object& item : items) {
    // `why` is overwritten for each item and is empty after a full match.
    why = array_mismatch(item, Elem::F64);
    if (!why.empty()) return std::nullopt;
    out.arrays.push_back(make_ref(item));
  }
  return out;
}

std::string field_line(const char* variant, const std::string& why) {
  return std::string("\n- variant ") + variant + " (" + variant +
         "): TypeError: failed to extract field BatchImageInput::" + variant + ".0, caused by TypeError: " + why;
}

}  // namespace

std::vector<std::string> to_path_list(py::handle value, const char* arg) {
  std::string why;
  auto items = try_sequence_items(value, why);
  if (items) {
    // An empty sequence matches with no paths.
    if (auto paths = match_paths_or_raise(*items, why, arg)) return std::move(paths->paths);
  }
  // Reached with the reason from the sequence check or from the first non-path item, e.g. ["a", 3]
  // gives "'int' object cannot be converted to 'PyString'".
  raise(PyExc_TypeError, prefix(arg) + why);
}

std::optional<BatchImageInput> try_batch_image_input(py::handle value) {
  std::string why;
  auto items = try_sequence_items(value, why);
  if (!items) return std::nullopt;
  // Paths are tried before arrays, so an empty sequence becomes an empty Paths batch. Unusable
  // paths give nullopt here rather than an exception.
  if (auto paths = match_paths(*items, why)) return BatchImageInput{std::move(*paths)};
  if (auto arrays = match_arrays(*items, why)) return BatchImageInput{std::move(*arrays)};
  return std::nullopt;
}

BatchImageInput to_batch_image_input(py::handle value, const char* arg) {
  std::string why_paths, why_arrays;
  auto items = try_sequence_items(value, why_paths);
  if (items) {
    // An unusable path raises here at once, so the arrays alternative is not tried.
    if (auto paths = match_paths_or_raise(*items, why_paths, arg)) return BatchImageInput{std::move(*paths)};
    if (auto arrays = match_arrays(*items, why_arrays)) return BatchImageInput{std::move(*arrays)};
  } else {
    // When the value is not a usable sequence, both alternatives fail for the same reason.
    why_arrays = why_paths;
  }
  raise(PyExc_TypeError, prefix(arg) + "failed to extract enum BatchImageInput ('Paths | Arrays')" +
                             field_line("Paths", why_paths) + field_line("Arrays", why_arrays));
}

}  // namespace velquist::python::convert
