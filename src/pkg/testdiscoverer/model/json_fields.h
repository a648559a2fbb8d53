// Member decoders shared by the model's JSON readers (included only by the
// model's own sources): a missing or null member leaves the field alone, a
// member of the wrong kind throws Bad, which the reader turns into its error.
// A repeated name counts with its last value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_doc.h"

namespace cindral::model::jsonfields {

using Value = utils::JsonDoc::Value;

// The model's files are read at any nesting: what is nested too deeply for
// the model itself is refused by its own reader, with its own words.
inline constexpr int kAnyDepth = utils::kAnyJsonDepth;

// Decoding failures carry the member that was wrong.
struct Bad {
  std::string what;
};

// The member named key, or an empty Value when it is missing or null.
inline Value Member(Value j, const char* key) {
  Value v = j.Find(key);
  return v && !v.IsNull() ? v : Value();
}

inline void Text(Value j, const char* key, std::string& out) {
  Value v = Member(j, key);
  if (!v) return;
  if (!v.IsString()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into string (key %q)", std::string(v.TypeName()), std::string(key))};
  out = v.String();
}

inline void Bool(Value j, const char* key, bool& out) {
  Value v = Member(j, key);
  if (!v) return;
  if (!v.IsBool()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into bool (key %q)", std::string(v.TypeName()), std::string(key))};
  out = v.Bool();
}

inline void OptBool(Value j, const char* key, std::optional<bool>& out) {
  if (!Member(j, key)) return;
  bool b = false;
  Bool(j, key, b);
  out = b;
}

template <class T, class F>
void List(Value j, const char* key, std::optional<std::vector<T>>& out, F each) {
  Value v = Member(j, key);
  if (!v) return;
  if (!v.IsArray()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into a list (key %q)", std::string(v.TypeName()), std::string(key))};
  std::vector<T> items;
  items.reserve(v.Size());
  for (Value e : v.Elements()) {
    if (!e.IsObject() && !e.IsNull()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into an object (key %q)", std::string(e.TypeName()), std::string(key))};
    T& item = items.emplace_back();
    if (e.IsObject()) each(e, item);
  }
  out = std::move(items);
}

}  // namespace cindral::model::jsonfields
