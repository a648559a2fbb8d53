#include "pkg/core/version.h"

#include <nlohmann/json.hpp>

namespace cindral::core {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads a text member; absent or null leaves it empty, any other kind is a type error.
void ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

}  // namespace

errs::Result<Version> DecodeVersion(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    Version v;
    if (j.is_null()) return v;
    if (!j.is_object()) {
      return errs::Fail(errs::New("cannot decode a JSON " + std::string(j.type_name()) + " into a version record"));
    }
    ReadText(j, "name", v.Name);
    ReadText(j, "min", v.Min);
    ReadText(j, "max", v.Max);
    v.Min = Trim(v.Min);
    v.Max = Trim(v.Max);
    return v;
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

std::string EncodeVersion(const Version& v) {
  nlohmann::ordered_json j;
  if (!v.Name.empty()) j["name"] = v.Name;
  j["min"] = v.Min;
  j["max"] = v.Max;
  return j.dump();
}

}  // namespace cindral::core
