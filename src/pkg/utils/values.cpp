/*
 * Deep comparison and text conversion of nlohmann::json values. InArray scans an array and tests
 * each element against the value with DeepEqual. DeepEqual compares whole numbers by value whether
 * they are stored signed or unsigned; any other pair must share a JSON type, and arrays and
 * objects are compared element by element, recursively. ConvertInterfaceToString turns null, text
 * and numbers into text and refuses every other kind.
 */
#include "pkg/utils/values.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace cindral::utils {
namespace {

bool IsWhole(const nlohmann::json& v) { return v.is_number_integer(); }

bool DeepEqual(const nlohmann::json& a, const nlohmann::json& b) {
  if (IsWhole(a) && IsWhole(b)) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // A mixed pair: a negative signed value can never equal an unsigned one. Testing the sign
    // before casting keeps -1 from matching 18446744073709551615.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& s = a.is_number_unsigned() ? b : a;
      int64_t sv = s.get<int64_t>();
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  // Past this point a float and an integer differ in type, so 3.0 against 3 is false.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!DeepEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Object keys are unique, so equal sizes plus every key of a being found in b means both
      // have the same key set.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

std::pair<bool, int> InArray(const nlohmann::json& value, const nlohmann::json& list) {
  if (!list.is_array()) return {false, -1};
  for (size_t i = 0; i < list.size(); ++i) {
    // The first matching element wins; its size_t index is narrowed to int.
    if (DeepEqual(value, list[i])) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

errs::Result<std::string> ConvertInterfaceToString(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return std::string();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "+Inf" : "-Inf");
      char buf[512];
      // Fixed notation without a precision gives the shortest digits that read back to the same
      // double: 1.5 gives "1.5", 3.0 gives "3" and 1e20 gives "100000000000000000000".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return errs::Fail(errs::New("Unsupported type"));
      return std::string(buf, end);
    }
    default:
      // Booleans, arrays, objects and the remaining kinds all end here.
      return errs::Fail(errs::New("Unsupported type"));
  }
}

}  // namespace cindral::utils
