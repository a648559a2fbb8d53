#include "yaml/reference_bool.h"

#include <cstdlib>

#include "pkg/gofmt/gofmt.h"
#include "platform/environment.h"

namespace cindral::yaml {

namespace {

// An environment variable counts only when set and non-empty.
std::optional<std::string> LookupEnv(const std::string& name) {
  auto v = platform::Getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Steps shared by both ReferenceBool decoders once the text is known.
errs::Result<ReferenceBool> FromReferenceText(std::string_view text) {
  ReferenceBool r;
  if (auto b = ParseBoolWord(text)) {
    r.Value = *b;
    r.Type = "bool";
    return r;
  }
  if (auto name = FindEnvReference(text)) {
    auto val = LookupEnv(*name);
    std::optional<bool> b = val ? ParseBoolWord(*val) : std::nullopt;
    if (!b) return errs::Fail(errs::New(gofmt::Sprintf("no environment variable found for %s", *name)));
    r.Value = *b;
    r.Type = "bool";
    return r;
  }
  if (text.find('$') != std::string_view::npos) {
    r.Value = std::string(text);
    r.Type = "string";
    return r;
  }
  return errs::Fail(BoolParseError(text));
}

}  // namespace

std::optional<bool> ParseBoolWord(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

errs::error BoolParseError(std::string_view text) {
  return errs::New(gofmt::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", std::string(text)));
}

std::optional<std::string> FindEnvReference(std::string_view text) {
  // Leftmost "${" followed by a run without braces and a closing "}".
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '$' || text[i + 1] != '{') continue;
    size_t j = i + 2;
    while (j < text.size() && text[j] != '{' && text[j] != '}') ++j;
    if (j < text.size() && text[j] == '}') return std::string(text.substr(i + 2, j - i - 2));
  }
  return std::nullopt;
}

std::string_view StripQuotes(std::string_view t) {
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

errs::Result<SafeBool> SafeBool::FromYamlText(std::string_view text) {
  if (auto b = ParseBoolWord(text)) return SafeBool(*b);
  auto name = FindEnvReference(text);
  if (!name) return errs::Fail(BoolParseError(text));
  auto val = LookupEnv(*name);
  if (!val) return SafeBool(false);
  if (auto b = ParseBoolWord(*val)) return SafeBool(*b);
  return errs::Fail(BoolParseError(*val));
}

errs::Result<SafeBool> SafeBool::FromJsonText(std::string_view raw) {
  std::string_view text = StripQuotes(raw);
  if (auto b = ParseBoolWord(text)) return SafeBool(*b);
  auto name = FindEnvReference(text);
  if (!name) return errs::Fail(errs::New(gofmt::Sprintf("invalid boolean value: %s", std::string(text))));
  auto val = LookupEnv(*name);
  if (!val) return errs::Fail(errs::New(gofmt::Sprintf("environment variable %s is not set", *name)));
  if (auto b = ParseBoolWord(*val)) return SafeBool(*b);
  return errs::Fail(errs::Wrap(
      gofmt::Sprintf("failed to parse boolean from environment variable %s: %s", *name, BoolParseError(*val).Text()),
      BoolParseError(*val)));
}

bool ReferenceBool::GetBoolValue() const {
  if (Type != "bool") return false;
  const bool* b = Value.AsBool();
  return b != nullptr && *b;
}

ReferenceBool& ReferenceBool::SetValue(Any v) {
  Type = v.IsBool() ? "bool" : "string";
  Value = std::move(v);
  return *this;
}

errs::Result<ReferenceBool> ReferenceBool::FromYamlText(std::string_view text, bool is_null) {
  if (is_null) return ReferenceBool{};
  return FromReferenceText(text);
}

errs::Result<ReferenceBool> ReferenceBool::FromJson(const Any& decoded, std::string_view raw) {
  if (decoded.IsNull()) return ReferenceBool{};
  return FromReferenceText(StripQuotes(raw));
}

}  // namespace cindral::yaml
