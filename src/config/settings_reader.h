// The layered settings reader behind Load: one key is answered by the first of
// the command-line flag (when given), the "BRS_" environment variable, the
// settings file, the registered default and the flag's own default.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "pkg/errs/error.h"

namespace cindral::config {

// A parsed settings file: nested sections with text or list leaves; keys lower case.
struct SettingsNode {
  enum class Kind { kText, kList, kSection };
  Kind kind = Kind::kSection;
  std::string text;
  std::vector<std::string> list;
  std::map<std::string, SettingsNode> children;
};

// The extensions of a settings file, in search order.
const std::vector<std::string>& SettingsFileExtensions();

// Settings files nest at most this many levels; a deeper one is refused with
// an error that wraps ErrSettingsTooDeep.
inline constexpr int kMaxSettingsDepth = 64;
extern const errs::error ErrSettingsTooDeep;

// Parses settings text of the format the extension names.
errs::Result<SettingsNode> ParseSettings(std::string_view text, std::string_view extension);

// The file Load reads: the named one when given, else the first ".ambrel.<ext>"
// in "./", then in "$HOME/.ambrel". Empty when there is none.
std::string FindSettingsFile(const std::string& named);

class SettingsReader {
 public:
  struct Value {
    bool is_list = false;
    std::string text;
    std::vector<std::string> list;
  };

  // Binds the command's flags; a flag without a name cannot be bound.
  errs::error BindFlags(const Flags& flags);
  void SetEnvPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void SetDefault(std::string_view key, std::string value);
  // Reads the settings file; false (and nothing kept) when it cannot be read or
  // parsed. A file nested too deeply is refused with an error instead.
  errs::Result<bool> ReadFile(const std::string& path);

  std::optional<Value> Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // The values of a flag as given on the command line (no other source).
  const Flag* FindFlag(std::string_view name) const;

 private:
  std::map<std::string, Flag> flags_;  // lower-case name
  std::string prefix_;
  std::map<std::string, std::string> defaults_;  // lower-case key
  std::optional<SettingsNode> file_;
};

// Conversions of the settings reader.
bool ParseBoolText(std::string_view text);
int64_t ParseIntText(std::string_view text);

}  // namespace cindral::config
