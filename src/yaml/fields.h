// Field descriptors: every record of the job file lists its fields once, with their
// YAML and JSON keys and marks, in a static Fields(visitor) function:
//
//   template <class V> static void Fields(V&& v) {
//     v({"commands", kFlow}, &PreFeatures::Commands);           // same key in YAML and JSON
//     v({"projectpath", "project_file"}, &S::ProjectPath);       // YAML key, JSON key
//   }
//
// The YAML and JSON codecs, the emptiness test and the deep merge of base files are
// all derived from that one list, so the four cannot drift apart.
#pragma once

#include <type_traits>

namespace cindral::yaml {

enum class FieldFlag : unsigned {
  kNone = 0,
  kOmitYaml = 1u << 0,    // left out of YAML when empty
  kOmitJson = 1u << 1,    // left out of JSON when empty
  kOmit = kOmitYaml | kOmitJson,
  kFlow = 1u << 2,        // YAML flow style ([a, b] / {k: v})
  kInlineYaml = 1u << 3,  // record or map whose keys sit at the holder's level in YAML
  kInlineJson = 1u << 4,  // the same in JSON
  kInline = kInlineYaml | kInlineJson,
  kRequiredJson = 1u << 5,  // must be present and non-empty when the local API binds JSON
};

constexpr FieldFlag operator|(FieldFlag a, FieldFlag b) {
  return static_cast<FieldFlag>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(FieldFlag set, FieldFlag f) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) == static_cast<unsigned>(f);
}

inline constexpr FieldFlag kOmitYaml = FieldFlag::kOmitYaml;
inline constexpr FieldFlag kOmitJson = FieldFlag::kOmitJson;
inline constexpr FieldFlag kOmit = FieldFlag::kOmit;
inline constexpr FieldFlag kFlow = FieldFlag::kFlow;
inline constexpr FieldFlag kInlineYaml = FieldFlag::kInlineYaml;
inline constexpr FieldFlag kInline = FieldFlag::kInline;
inline constexpr FieldFlag kRequiredJson = FieldFlag::kRequiredJson;

struct FieldKey {
  const char* yaml;
  const char* json;
  FieldFlag flags = FieldFlag::kNone;

  constexpr FieldKey(const char* y, FieldFlag f = FieldFlag::kNone) : yaml(y), json(y), flags(f) {}
  constexpr FieldKey(const char* y, const char* j, FieldFlag f = FieldFlag::kNone) : yaml(y), json(j), flags(f) {}
  constexpr bool Is(FieldFlag f) const { return Has(flags, f); }
};

// True for a record that lists its fields.
template <class T>
concept DescribedRecord = requires { T::Fields([](FieldKey, auto) {}); };

}  // namespace cindral::yaml
