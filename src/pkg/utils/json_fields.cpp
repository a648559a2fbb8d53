/*
 * Reads members of one JSON object into the caller's fields through chained calls, each finding
 * its member by exact name and then by name without case, and failing the reader on a wrong kind.
 * The first failure sets ok_ to false and keeps its text; Find then returns nullptr, so every
 * later call in the chain leaves its field as it is.
 */
#include "pkg/utils/json_fields.h"

#include "pkg/utils/text.h"

namespace cindral::utils {

const nlohmann::json* JsonFields::Find(std::string_view key) const {
  if (!ok_) return nullptr;
  auto it = obj_.find(std::string(key));
  // The case-blind pass takes the first match in the object's iteration order, which for
  // nlohmann::json is sorted by key: for key "id", "ID" comes before "iD".
  if (it == obj_.end()) {
    for (auto c = obj_.begin(); c != obj_.end(); ++c)
      if (ToLower(c.key()) == ToLower(key)) {
        it = c;
        break;
      }
  }
  // A member set to JSON null counts as missing.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Fail(std::string_view key, std::string_view want) {
  if (!ok_) return;
  const nlohmann::json* v = Find(key);
  ok_ = false;
  // For key "n" holding 5 where a string is wanted: json: cannot unmarshal number into field "n"
  // of type string.
  error_ = "json: cannot unmarshal " + std::string(v ? v->type_name() : "value") + " into field \"" +
           std::string(key) + "\" of type " + std::string(want);
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (const auto* v = Find(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else Fail(key, "string");
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) {
  if (const auto* v = Find(key))
    if (!JsonInteger(*v, out)) Fail(key, "int64");
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (const auto* v = Find(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else Fail(key, "bool");
  }
  return *this;
}

JsonFields& JsonFields::Time(std::string_view key, ServiceTime& out) {
  if (const auto* v = Find(key)) {
    std::optional<ServiceTime> t;
    if (v->is_string()) t = ServiceTime::Parse(v->get_ref<const std::string&>());
    if (t) out = *t;
    else Fail(key, "time.Time");
  }
  return *this;
}

JsonFields& JsonFields::Strings(std::string_view key, std::vector<std::string>& out) {
  if (const auto* v = Find(key)) {
    // The list is built apart, so a failing element leaves out with its old contents; a null
    // element becomes an empty string.
    if (!v->is_array()) return Fail(key, "[]string"), *this;
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) list.emplace_back();
      else if (e.is_string()) list.push_back(e.get<std::string>());
      else return Fail(key, "[]string"), *this;
    }
    out = std::move(list);
  }
  return *this;
}

}  // namespace cindral::utils
