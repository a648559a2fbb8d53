// Member decoders shared by the model's JSON readers (included only by the
// model's own sources): a missing or null member leaves the field alone, a
// member of the wrong kind throws Bad, which the reader turns into its error.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/gofmt/gofmt.h"

namespace cindral::model::jsonfields {

using json = nlohmann::json;

// Decoding failures carry the member that was wrong.
struct Bad {
  std::string what;
};

inline void Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into string (key %q)", std::string(it->type_name()), std::string(key))};
  out = it->get<std::string>();
}

inline void Bool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into bool (key %q)", std::string(it->type_name()), std::string(key))};
  out = it->get<bool>();
}

inline void OptBool(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  bool b = false;
  Bool(j, key, b);
  out = b;
}

template <class T, class F>
void List(const json& j, const char* key, std::optional<std::vector<T>>& out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into a list (key %q)", std::string(it->type_name()), std::string(key))};
  std::vector<T> items;
  for (const auto& e : *it) {
    if (!e.is_object() && !e.is_null()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into an object (key %q)", std::string(e.type_name()), std::string(key))};
    T v{};
    if (e.is_object()) each(e, v);
    items.push_back(std::move(v));
  }
  out = std::move(items);
}

}  // namespace cindral::model::jsonfields
