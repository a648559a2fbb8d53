// Any: a value of free-form job-file keys (testDiscovery, tunnelOpts, capabilities,
// vars ...): nothing, a boolean, an integer, a floating-point number, a text, a list
// or a mapping. Integers and floating-point numbers stay apart, so a discovery
// argument written as 3 is passed on as 3 and not as 3.000000.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace cindral::yaml {

class Any {
 public:
  using Array = std::vector<Any>;
  // Keys sorted: both writers of the job record put mapping keys in this order.
  using Object = std::map<std::string, Any>;
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Any(I i) : v_(static_cast<std::int64_t>(i)) {}
  Any(double d) : v_(d) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(Array a) : v_(std::move(a)) {}
  Any(Object o) : v_(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsArray() const { return std::holds_alternative<Array>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // Each getter gives null when the value holds another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  const Storage& storage() const { return v_; }

  // The value as it appears in a command line or message: texts unchanged, integers
  // in decimal, fractions in shortest form, booleans as true/false, lists in
  // brackets with blanks between items, mappings as map[k:v ...], nothing as "<nil>".
  std::string String() const;
  // The same text, so an Any can be a formatting argument ("%v").
  std::string Text() const { return String(); }

  friend bool operator==(const Any&, const Any&) = default;

 private:
  Storage v_;
};

using AnyMap = Any::Object;

}  // namespace cindral::yaml
