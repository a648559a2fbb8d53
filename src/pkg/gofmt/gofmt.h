// Printf-style formatting with the verbs the program's messages use:
// %s %v %+v %d %q %t %f %x %w %% with optional flags, width and precision.
// Values print in their default textual form: lists in square brackets with
// blanks between items, errors as their text, booleans as true/false.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cindral::gofmt {

// One formatting argument. Anything with a Text() method (our errors) prints as
// that text; anything else must be convertible to one of the basic kinds.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kNil, kList };

  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}
  Arg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  // Errors and other types that know their own text.
  template <class T>
    requires requires(const T& t) { { t.Text() } -> std::convertible_to<std::string>; }
  Arg(const T& v) : kind_(Kind::kString), str_(v.Text()) {}
  template <class T>
  Arg(const std::vector<T>& items) : kind_(Kind::kList) {
    for (const auto& item : items) list_.emplace_back(Arg(item));
  }
  template <class K, class V>
  Arg(const std::map<K, V>& m) : kind_(Kind::kString) {
    str_ = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) str_ += " ";
      first = false;
      str_ += Arg(k).Default(false) + ":" + Arg(v).Default(false);
    }
    str_ += "]";
  }

  Kind kind() const { return kind_; }
  // The %v form (plus=true for %+v).
  std::string Default(bool plus) const;
  std::string Format(char verb, bool plus, bool sharp, bool zero, bool minus, bool space_flag, int width,
                     int precision) const;

 private:
  Kind kind_;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::vector<Arg> list_;
};

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(args)...});
}

// A text in double quotes with special characters escaped (the %q form).
std::string Quote(std::string_view s);
// s with its control characters escaped as %q escapes them, so that text from
// files can be shown on a terminal without acting on it. Line breaks, tabs and
// plain colour sequences (one colour or weight attribute, as the terminal
// helper writes them) are kept.
std::string EscapeControl(std::string_view s);

}  // namespace cindral::gofmt
