// Booleans that a job file may also give as references: SafeBool (switches of the
// Cypress options) and ReferenceBool (the keys "tunnel" and "appium", which may stay
// a reference to a matrix key). The decoders work on texts; the job-record codecs
// hand them the scalar's text (YAML) or the raw JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"
#include "yaml/any.h"

namespace cindral::yaml {

// The boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBoolWord(std::string_view text);
// The failure for a text that is no boolean word.
errs::error BoolParseError(std::string_view text);
// The name inside the first "${name}" of text, if any.
std::optional<std::string> FindEnvReference(std::string_view text);
// text with every double quote at its start and at its end removed.
std::string_view StripQuotes(std::string_view text);

// A boolean; its decoders also accept "${VAR}" references to environment variables.
struct SafeBool {
  bool value = false;

  SafeBool() = default;
  SafeBool(bool b) : value(b) {}
  operator bool() const { return value; }
  friend bool operator==(const SafeBool&, const SafeBool&) = default;

  // From a YAML scalar's text: an unset or empty variable gives false.
  static errs::Result<SafeBool> FromYamlText(std::string_view text);
  // From raw JSON text (a string or a literal): an unset or empty variable fails.
  static errs::Result<SafeBool> FromJsonText(std::string_view raw);
};

// Value is a boolean (Type "bool"), a reference text kept as is (Type "string"), or
// nothing (Type "").
struct ReferenceBool {
  Any Value;
  std::string Type;

  // The boolean when Type is "bool"; false otherwise (an unresolved reference too).
  bool GetBoolValue() const;
  // Value becomes v; Type "bool" for a boolean, "string" for anything else.
  ReferenceBool& SetValue(Any v);
  bool IsEmpty() const { return Value.IsNull() && Type.empty(); }

  friend bool operator==(const ReferenceBool&, const ReferenceBool&) = default;

  // From a YAML scalar; is_null for a null node (which empties the record).
  static errs::Result<ReferenceBool> FromYamlText(std::string_view text, bool is_null);
  // From JSON: the decoded value and the raw JSON text.
  static errs::Result<ReferenceBool> FromJson(const Any& decoded, std::string_view raw);
};

}  // namespace cindral::yaml
