#include "pkg/core/version.h"

#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/errs/errs.h"
#include "pkg/utils/json_doc.h"

namespace cindral::core {
namespace {

using Value = utils::JsonDoc::Value;

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

errs::Result<Version> DecodeVersion(std::string_view json) {
  // Read into a compact document rather than the JSON library's tree, whose
  // end allocates: a lack of memory comes back as an error, not as the end
  // of the process.
  try {
    auto doc = utils::JsonDoc::Parse(json, utils::kAnyJsonDepth);
    if (!doc) return errs::Fail(doc.error());
    const Value j = doc->Root();
    Version v;
    if (j.IsNull()) return v;
    if (!j.IsObject()) {
      return errs::Fail(errs::New("cannot decode a JSON " + std::string(j.TypeName()) + " into a version record"));
    }
    for (auto [key, field] : {std::pair{"name", &v.Name}, {"min", &v.Min}, {"max", &v.Max}}) {
      // Absent or null leaves it empty, any other kind is a type error.
      if (auto err = utils::ReadTextMember(j, key, *field)) return errs::Fail(err);
    }
    v.Min = Trim(v.Min);
    v.Max = Trim(v.Max);
    return v;
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("json"));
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
