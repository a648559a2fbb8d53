// Checked reading of JSON numbers into integer fields. A reply's number is
// taken only when it was written as a whole number and fits the field: a
// fraction (5.5), an exponent form (1e300) or a value out of range is refused
// like a wrong type, never converted.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace cindral::utils {

// A whole number read as one of the two kinds JSON readers give, into T when
// it fits.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool IntegerFits(std::uint64_t v, T& out) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool IntegerFits(std::int64_t v, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
  } else {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool JsonInteger(const nlohmann::json& j, T& out) {
  if (j.is_number_unsigned()) return IntegerFits(j.get<std::uint64_t>(), out);
  if (j.is_number_integer()) return IntegerFits(j.get<std::int64_t>(), out);
  return false;
}

}  // namespace cindral::utils
