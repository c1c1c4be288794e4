#pragma once
// A frame's values in the type the detector delivered them. Counting
// detectors write 16- or 32-bit integers, some float32; converting a frame
// to float64 before integrating it writes and reads 8 bytes per pixel where
// the kernels need 2 or 4. The kernels read these types as they are and do
// every sum in double: each value converts to double exactly (every uint16,
// int32, uint32 and float32 is a double), so the results are those of the
// frame converted first, to the bit.
//
// A kernel is compiled once per type and chosen once per pass
// (with_value_type); inside it a value is read by pixel_value only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace velquist::lut {

enum class ValueType : std::uint8_t { Float64, Float32, UInt16, Int32, UInt32 };

template <class T>
inline constexpr bool kValueTypeSupported =
    std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>;

template <class T>
  requires kValueTypeSupported<T>
constexpr ValueType value_type_of() {
  if constexpr (std::is_same_v<T, double>) return ValueType::Float64;
  else if constexpr (std::is_same_v<T, float>) return ValueType::Float32;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return ValueType::UInt16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ValueType::Int32;
  else return ValueType::UInt32;
}

// The value of pixel p as the sums take it. Every read of a frame's value in
// the kernels goes through here.
template <class T>
inline double pixel_value(const T* values, std::size_t p) {
  return static_cast<double>(values[p]);
}

// A borrowed frame of values: a pointer and the type it points to. Converts
// implicitly from a pointer of any supported type.
struct Values {
  const void* data = nullptr;
  ValueType type = ValueType::Float64;

  constexpr Values() = default;
  template <class T>
    requires kValueTypeSupported<T>
  constexpr Values(const T* p) : data(p), type(value_type_of<T>()) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  const T* as() const {
    return static_cast<const T*>(data);
  }
};

// body.template operator()<T>() with T the C++ type of `type`.
template <class Body>
decltype(auto) with_value_type(ValueType type, Body&& body) {
  switch (type) {
    case ValueType::Float32: return body.template operator()<float>();
    case ValueType::UInt16: return body.template operator()<std::uint16_t>();
    case ValueType::Int32: return body.template operator()<std::int32_t>();
    case ValueType::UInt32: return body.template operator()<std::uint32_t>();
    case ValueType::Float64: break;
  }
  return body.template operator()<double>();
}

// The one type of several frames' values (a pass reads them all with one
// kernel). The engine groups frames by type before a pass; mixed types here
// are a caller's bug.
inline ValueType common_value_type(std::span<const Values> values) {
  const ValueType t = values.empty() ? ValueType::Float64 : values.front().type;
  for (const Values& v : values) {
    if (v.type != t) throw std::logic_error("frames of one table pass must share their value type");
  }
  return t;
}

// The frames' pointers as `T`, for a kernel compiled for T.
template <class T>
std::vector<const T*> typed_values(std::span<const Values> values) {
  std::vector<const T*> out;
  out.reserve(values.size());
  for (const Values& v : values) out.push_back(v.as<T>());
  return out;
}

// n values of `v` as doubles into `out` (for the routes that keep no typed
// kernel: the histogram, buffers of the batch engine).
inline void convert_values(Values v, std::size_t n, double* out) {
  with_value_type(v.type, [&]<class T>() {
    const T* in = v.as<T>();
    for (std::size_t p = 0; p < n; ++p) out[p] = pixel_value(in, p);
  });
}

}  // namespace velquist::lut
