/*
 * Decodes a package.json into Package by walking the top-level object's members in order. Each
 * recognised key goes to a reader for its JSON shape: text, string table, string list or licence.
 * The readers return an error value instead of throwing, so the first member of a wrong type ends
 * the decode. Parse wraps that error and otherwise derives the library ID, and unknown keys are
 * ignored.
 */
#include "depparser/nodejs/packagejson/packagejson.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"

namespace cindral::depparser::nodejs::packagejson {

namespace {

using json = nlohmann::ordered_json;

// The enumerators must stay in the same order as kKeys, since MatchKey returns a kKeys index that
// Decode switches on as a Key.
enum Key { kName, kVersion, kLicense, kEngines, kDependencies, kDevDependencies, kOptionalDependencies, kWorkspaces };
constexpr std::array<std::string_view, 8> kKeys = {"name",         "version",         "license",
                                                   "engines",      "dependencies",    "devDependencies",
                                                   "optionalDependencies", "workspaces"};

// The table key an object key stands for: exact first, else ignoring case.
int MatchKey(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<int>(i);
  }
  // The case-insensitive pass runs only after no exact match is found, so "Name" still maps to
  // name. The result -1 falls to Decode's default case and the member is skipped.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (::cindral::utils::EqualFold(kKeys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    // Integers, unsigned and floating numbers, and any other remaining type, are all reported as
    // "number".
    default: return "number";
  }
}

errs::error Mismatch(const json& v, std::string_view field, const char* want) {
  return errs::New(gofmt::Sprintf("cannot unmarshal %s into field %s of type %s", TypeName(v), field, want));
}

// null leaves the field as it was, as for a missing member.
errs::error ReadText(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return Mismatch(v, field, "string");
  out = v.get<std::string>();
  return nullptr;
}

errs::error ReadTable(const json& v, std::string_view field, Table& out) {
  if (v.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!v.is_object()) return Mismatch(v, field, "map[string]string");
  std::map<std::string, std::string> table;
  for (const auto& [k, item] : v.items()) {
    if (item.is_null()) {
      // A null entry becomes an empty string rather than an error, so {"a": null} gives a = "".
      table[k];
      continue;
    }
    // The error names the entry as field.key, for example "dependencies.x" for entry x.
    if (!item.is_string()) return Mismatch(item, std::string(field) + "." + k, "string");
    table[k] = item.get<std::string>();
  }
  out = std::move(table);
  return nullptr;
}

errs::error ReadList(const json& v, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!v.is_array()) return Mismatch(v, field, "[]string");
  std::vector<std::string> list;
  for (const auto& item : v) {
    // Null items become empty strings, which keeps the list's length. A wrong-typed item's error
    // names only the field, not its position.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Mismatch(item, field, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return nullptr;
}

std::string LicenseText(const json& v) {
  // The licence never fails: a string, or an object's string "type", is taken. Any other value,
  // null included, sets the licence to "".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

errs::error Decode(std::istream& in, Package& pkg) {
  json doc;
  try {
    // The stream operator stops after the first value and leaves the rest unread.
    in >> doc;
  } catch (const json::exception& e) {
    return errs::New(e.what());
  }
  // A top-level null counts as a valid empty document and yields an empty Package.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return Mismatch(doc, "package.json", "object");
  // Members are read in document order, so when two keys map to one field (say "name" and then
  // "Name"), the later one wins.
  for (const auto& [key, v] : doc.items()) {
    errs::error err;
    switch (MatchKey(key)) {
      case kName: err = ReadText(v, "name", pkg.Library.Name); break;
      case kVersion: err = ReadText(v, "version", pkg.Library.Version); break;
      case kLicense: pkg.Library.License = LicenseText(v); break;
      case kEngines: err = ReadTable(v, "engines", pkg.Engines); break;
      case kDependencies: err = ReadTable(v, "dependencies", pkg.Dependencies); break;
      case kDevDependencies: err = ReadTable(v, "devDependencies", pkg.DevDependencies); break;
      case kOptionalDependencies: err = ReadTable(v, "optionalDependencies", pkg.OptionalDependencies); break;
      case kWorkspaces: err = ReadList(v, "workspaces", pkg.Workspaces); break;
      default: break;
    }
    if (err) return err;
  }
  return nullptr;
}

}  // namespace

errs::Result<Package> Parser::Parse(std::istream& in) const {
  Package pkg;
  if (errs::error err = Decode(in, pkg)) return errs::Fail(errs::Wrap(gofmt::Sprintf("JSON decode error: %s", err), err));
  if (!pkg.Library.Name.empty() && !pkg.Library.Version.empty()) {
    pkg.Library.ID = gofmt::Sprintf("%s@%s", pkg.Library.Name, pkg.Library.Version);
  }
  return pkg;
}

}  // namespace cindral::depparser::nodejs::packagejson
