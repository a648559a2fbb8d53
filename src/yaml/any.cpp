#include "yaml/any.h"

#include <charconv>

namespace cindral::yaml {

namespace {

std::string FloatText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string Any::String() const {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ' ';
        out += a[i].String();
      }
      return out + "]";
    }
    std::string operator()(const Object& o) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : o) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.String();
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v_);
}

}  // namespace cindral::yaml
