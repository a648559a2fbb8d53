/*
 * Answers settings lookups from several sources and finds and loads the settings file. BindFlags,
 * SetEnvPrefix, SetDefault and ReadFile fill the reader's state. Get then tries, in order, a
 * changed flag, the prefixed environment variable, the parsed file tree, the registered default
 * and the flag's own default; the typed getters convert whatever Get returns. Keys are lower-cased
 * on the way in, upper-cased with underscores for the environment, and split on dots for the file
 * tree, where Search also accepts keys that hold dots themselves.
 */
#include "config/settings_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"
#include "platform/environment.h"

namespace cindral::config {
namespace {

// Byte-wise ASCII upper-casing; the cast to unsigned char keeps bytes above 127 from reaching
// toupper as negative values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits on every dot and keeps empty parts: "a..b" gives {"a", "", "b"}. On the last part find
// returns npos, and substr then takes the rest.
std::vector<std::string> SplitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Finds parts[i..] below node; a key may hold dots itself (flat files), so every
// run of parts is tried as one key, longest first.
const SettingsNode* Search(const SettingsNode& node, const std::vector<std::string>& parts, std::size_t i) {
  // A text or list leaf has no children, so parts left over after it cannot match.
  if (node.kind != SettingsNode::Kind::kSection) return nullptr;
  // Example: for parts {"server", "http", "port"} below a section holding the flat key
  // "server.http", "server.http.port" is tried first. Then "server.http" is found, and Search
  // continues below it for "port".
  for (std::size_t j = parts.size(); j > i; --j) {
    std::string key = parts[i];
    for (std::size_t k = i + 1; k < j; ++k) key += "." + parts[k];
    auto it = node.children.find(key);
    if (it == node.children.end()) continue;
    // All parts are used up; the match may be a section, which Get ignores.
    if (j == parts.size()) return &it->second;
    if (const SettingsNode* found = Search(it->second, parts, j)) return found;
  }
  return nullptr;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // Anything stat reaches that is not a folder counts, so a missing path or a folder is passed
  // over.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<std::string>& SettingsFileExtensions() {
  // FindSettingsFile takes the first existing name in this order, so ".ambrel.json" wins over
  // ".ambrel.yaml" in the same folder.
  static const std::vector<std::string> exts = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                "prop", "hcl",  "dotenv", "env", "ini"};
  return exts;
}

std::string FindSettingsFile(const std::string& named) {
  // A named file is returned as given, without checking that it exists.
  if (!named.empty()) return named;
  const std::string dirs[] = {".", platform::GetenvOr("HOME") + "/.ambrel"};
  for (const auto& dir : dirs) {
    for (const auto& ext : SettingsFileExtensions()) {
      std::string path = dir + "/.ambrel." + ext;
      if (IsRegularFile(path)) return path;
    }
  }
  return {};
}

bool ParseBoolText(std::string_view t) {
  // Only these exact spellings are true; "yes", "on" or " true" give false.
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

int64_t ParseIntText(std::string_view t) {
  // A number written with a zero fraction ("9191.0") counts as the whole number.
  if (auto dot = t.find('.'); dot != std::string_view::npos && dot + 1 < t.size() &&
                              t.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    // Only an all-zero fraction is cut. "9191.5" and "9191." keep the dot, which later fails as a
    // digit and gives 0.
    t = t.substr(0, dot);
  }
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  int base = 10;
  // Example: "0x1F" reads as hex 31 and "017" as octal 15. "0x" alone is too short for hex and
  // fails as octal on the "x"; "0" stays decimal.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    // A digit outside the base, such as in "08", gives 0, so 0 is also the answer for any
    // malformed text.
    if (digit >= base) return 0;
    // The digit is refused before it can overflow. value * base + digit stays at most INT64_MAX
    // only while value is at most (INT64_MAX - digit) / base, so "-9223372036854775808" also gives
    // 0.
    if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(digit)) /
                    static_cast<uint64_t>(base)) {
      return 0;  // out of range
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

errs::error SettingsReader::BindFlags(const Flags& flags) {
  for (const auto& f : flags) {
    // Flags bound before the nameless one stay bound.
    if (f.name.empty()) return errs::New("flag has no name");
    // The command's own flags come first and win over inherited ones of the same name.
    flags_.try_emplace(utils::ToLower(f.name), f);
  }
  return nullptr;
}

void SettingsReader::SetDefault(std::string_view key, std::string value) {
  // A later default for the same key, in any letter case, replaces the earlier one.
  defaults_[utils::ToLower(key)] = std::move(value);
}

errs::Result<bool> SettingsReader::ReadFile(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot only in a folder name, as in "conf.d/settings", means there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  const auto& exts = SettingsFileExtensions();
  // The comparison is case-sensitive, so "SETTINGS.JSON" is not read.
  if (std::find(exts.begin(), exts.end(), ext) == exts.end()) return false;
  if (!IsRegularFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  auto parsed = ParseSettings(buf.str(), ext);
  // Only the depth error is reported. Any other parse failure is a quiet false, and file_ keeps
  // what an earlier read stored.
  if (!parsed && errs::Is(parsed.error(), ErrSettingsTooDeep)) {
    return errs::Fail(errs::Wrap(gofmt::Sprintf("refusing the settings file %s: %v", path, parsed.error()),
                                 parsed.error()));
  }
  if (!parsed) return false;
  file_ = std::move(*parsed);
  return true;
}

const Flag* SettingsReader::FindFlag(std::string_view name) const {
  auto it = flags_.find(utils::ToLower(name));
  return it == flags_.end() ? nullptr : &it->second;
}

std::optional<SettingsReader::Value> SettingsReader::Get(std::string_view key) const {
  const std::string lower = utils::ToLower(key);
  const Flag* flag = FindFlag(lower);
  auto from_flag = [](const Flag& f) {
    Value v;
    if (f.kind == FlagKind::kTextList || f.kind == FlagKind::kTextArray) {
      v.is_list = true;
      v.list = f.values;
    } else if (!f.values.empty()) {
      // A repeated scalar flag answers with its last value.
      v.text = f.values.back();
    }
    return v;
  };
  // A flag counts here only when given on the command line; its default is the last resort below.
  if (flag && flag->changed) return from_flag(*flag);

  // Example: prefix "BRS" and key "Server.Port" look up "BRS_SERVER_PORT"; with no prefix the name
  // is "SERVER_PORT". A variable that is set but empty is passed over.
  std::string env_name = prefix_.empty() ? std::string() : prefix_ + "_";
  std::string upper = Upper(lower);
  std::replace(upper.begin(), upper.end(), '.', '_');
  env_name += upper;
  if (auto env = platform::Getenv(env_name); env && !env->empty()) return Value{false, *env, {}};

  if (file_) {
    // A key naming a whole section yields nothing from the file and falls through to the defaults.
    if (const SettingsNode* node = Search(*file_, SplitDots(lower), 0)) {
      if (node->kind == SettingsNode::Kind::kText) return Value{false, node->text, {}};
      if (node->kind == SettingsNode::Kind::kList) return Value{true, {}, node->list};
    }
  }

  if (auto it = defaults_.find(lower); it != defaults_.end()) return Value{false, it->second, {}};

  if (flag) {
    // A list flag that was not given is an empty list, not its default_value.
    if (flag->kind == FlagKind::kTextList || flag->kind == FlagKind::kTextArray) return Value{true, {}, {}};
    return Value{false, flag->default_value, {}};
  }
  return std::nullopt;
}

std::string SettingsReader::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v) return {};
  if (!v->is_list) return v->text;
  // List items are joined with commas: {"a", "b"} gives "a,b".
  std::string joined;
  for (const auto& item : v->list) {
    if (!joined.empty()) joined += ",";
    joined += item;
  }
  return joined;
}

bool SettingsReader::GetBool(std::string_view key) const {
  auto v = Get(key);
  // A list value or a missing key is false.
  return v && !v->is_list && ParseBoolText(v->text);
}

int64_t SettingsReader::GetInt(std::string_view key) const {
  auto v = Get(key);
  return v && !v->is_list ? ParseIntText(v->text) : 0;
}

std::vector<std::string> SettingsReader::GetStringSlice(std::string_view key) const {
  auto v = Get(key);
  if (!v) return {};
  if (v->is_list) return v->list;
  // Text from a scalar source is split into fields by utils::Fields.
  return utils::Fields(v->text);
}

}  // namespace cindral::config
