// Readers of the settings-file formats. Each turns its text into the same tree
// of sections with text or list leaves; keys are kept in lower case because
// settings keys are matched without regard to case.
#include <ini.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "config/settings_reader.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"

namespace cindral::config {

// Every depth failure from these readers wraps this one value.
const errs::error ErrSettingsTooDeep = errs::New("settings file nested too deeply");

namespace {

using Node = SettingsNode;

// The readers build and walk their trees recursively; a file of a few KB
// nested thousands of levels deep would exhaust the stack. Real settings use
// two or three levels.
errs::error TooDeep() {
  return errs::Wrap(gofmt::Sprintf("the settings file nests values deeper than %d levels", kMaxSettingsDepth),
                    ErrSettingsTooDeep);
}

// Leaf node of kind kText.
Node Text(std::string text) {
  Node n;
  n.kind = Node::Kind::kText;
  n.text = std::move(text);
  return n;
}

// Sets a value at a dotted path, creating sections on the way; depth is the
// nesting of root itself.
errs::error SetPath(Node& root, std::string_view dotted, Node value, int depth = 0) {
  // Counts the path's parts plus the current depth; for example, "a.b.c" at depth 0 needs three
  // levels. The check runs before anything is created, so a refused path leaves the tree
  // unchanged.
  if (depth + std::count(dotted.begin(), dotted.end(), '.') + 1 > kMaxSettingsDepth) return TooDeep();
  Node* cur = &root;
  // The whole path is lower-cased, like the keys in the other readers.
  std::string key = utils::ToLower(dotted);
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    std::string part = key.substr(start, dot - start);
    if (dot == std::string::npos) {
      cur->children[part] = std::move(value);
      return nullptr;
    }
    Node& next = cur->children[part];
    // A text or list already standing at an intermediate part is replaced by an empty section:
    // "a=1" followed by "a.b=2" drops "a"'s text. A default-built node is a section, which
    // FromJson and FromToml also rely on.
    if (next.kind != Node::Kind::kSection) next = Node{};
    cur = &next;
    start = dot + 1;
  }
}

// ---- JSON -------------------------------------------------------------------
std::string JsonScalar(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

// Null members are dropped so their keys read as unset. Arrays become lists of texts, and an
// object or array inside an array becomes its JSON text. Keys that differ only in case collapse to
// one, and the later one in iteration order wins.
Node FromJson(const nlohmann::json& j) {
  if (j.is_object()) {
    Node n;
    for (const auto& [k, v] : j.items()) {
      if (!v.is_null()) n.children[utils::ToLower(k)] = FromJson(v);
    }
    return n;
  }
  if (j.is_array()) {
    Node n;
    n.kind = Node::Kind::kList;
    for (const auto& item : j) n.list.push_back(JsonScalar(item));
    return n;
  }
  return Text(JsonScalar(j));
}

struct DepthExceeded {};

errs::Result<Node> ParseJson(std::string_view text) {
  try {
    // The parser itself keeps its own stack; the depth is checked as it goes
    // so that no deep tree is ever built.
    auto j = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // Returning true keeps every value the parser reports.
      if (depth > kMaxSettingsDepth) throw DepthExceeded{};
      return true;
    });
    // The top level must be an object; "[1]" or "5" are refused.
    if (!j.is_object()) return errs::Fail(errs::New("settings file is not a mapping"));
    return FromJson(j);
  } catch (const DepthExceeded&) {
    return errs::Fail(TooDeep());
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

// ---- YAML -------------------------------------------------------------------
std::string YamlScalar(const YAML::Node& n) {
  // A map or sequence inside a list is written in flow style, for example "[a, b]".
  if (n.IsScalar()) return n.Scalar();
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

Node FromYaml(const YAML::Node& y) {
  if (y.IsMap()) {
    Node n;
    for (const auto& kv : y) {
      // Null values are skipped, as in the JSON reader.
      if (kv.second.IsNull()) continue;
      n.children[utils::ToLower(kv.first.Scalar())] = FromYaml(kv.second);
    }
    return n;
  }
  if (y.IsSequence()) {
    Node n;
    n.kind = Node::Kind::kList;
    for (const auto& item : y) n.list.push_back(YamlScalar(item));
    return n;
  }
  return Text(YamlScalar(y));
}

// True when the tree nests deeper than the limit; stops looking there.
bool YamlTooDeep(const YAML::Node& y, int depth) {
  // The root map counts as depth 0, so a container reached at depth kMaxSettingsDepth is too deep.
  // Scalars never count.
  if (!y.IsMap() && !y.IsSequence()) return false;
  if (depth >= kMaxSettingsDepth) return true;
  for (const auto& item : y) {
    if (YamlTooDeep(y.IsMap() ? item.second : item, depth + 1)) return true;
  }
  return false;
}

errs::Result<Node> ParseYaml(std::string_view text) {
  try {
    // yaml-cpp's own depth guard may throw DeepRecursion here, before the check below runs.
    YAML::Node y = YAML::Load(std::string(text));
    // An empty document gives an empty section instead of an error.
    if (y.IsNull()) return Node{};
    if (!y.IsMap()) return errs::Fail(errs::New("settings file is not a mapping"));
    // Checked before conversion, so FromYaml never recurses past the limit.
    if (YamlTooDeep(y, 0)) return errs::Fail(TooDeep());
    return FromYaml(y);
  } catch (const YAML::DeepRecursion&) {
    return errs::Fail(TooDeep());
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

// ---- TOML -------------------------------------------------------------------
std::string TomlScalar(const toml::node& v) {
  // Strings, booleans and integers are turned to text directly; floats, dates and nested
  // containers use toml++'s stream output.
  if (auto s = v.as_string()) return s->get();
  if (auto b = v.as_boolean()) return b->get() ? "true" : "false";
  if (auto i = v.as_integer()) return std::to_string(i->get());
  std::ostringstream out;
  v.visit([&out](const auto& x) { out << x; });
  return out.str();
}

Node FromToml(const toml::node& v) {
  if (auto t = v.as_table()) {
    Node n;
    for (const auto& [k, child] : *t) n.children[utils::ToLower(k.str())] = FromToml(child);
    return n;
  }
  if (auto a = v.as_array()) {
    Node n;
    n.kind = Node::Kind::kList;
    for (const auto& item : *a) n.list.push_back(TomlScalar(item));
    return n;
  }
  return Text(TomlScalar(v));
}

// Same rule as YamlTooDeep: the root table is depth 0, and only tables and arrays count.
bool TomlTooDeep(const toml::node& v, int depth) {
  if (!v.is_table() && !v.is_array()) return false;
  if (depth >= kMaxSettingsDepth) return true;
  if (auto t = v.as_table()) {
    for (const auto& [k, child] : *t) {
      if (TomlTooDeep(child, depth + 1)) return true;
    }
  } else {
    for (const auto& item : *v.as_array()) {
      if (TomlTooDeep(item, depth + 1)) return true;
    }
  }
  return false;
}

errs::Result<Node> ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    if (TomlTooDeep(t, 0)) return errs::Fail(TooDeep());
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    // The parser's own nesting limit is higher than ours; both mean the same.
    if (std::string_view(e.description()).find("nested value depth") != std::string_view::npos) {
      return errs::Fail(TooDeep());
    }
    return errs::Fail(errs::New(e.what()));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

// ---- INI --------------------------------------------------------------------
int IniHandler(void* user, const char* section, const char* name, const char* value) {
  // inih calls this once for each name=value pair. Pairs before any section go to the root, and
  // each section becomes a single level below it.
  auto* root = static_cast<Node*>(user);
  Node* target = root;
  if (section && *section) {
    Node& s = root->children[utils::ToLower(section)];
    // A text already stored under the section's name is replaced by a section.
    if (s.kind != Node::Kind::kSection) s = Node{};
    target = &s;
  }
  target->children[utils::ToLower(name ? name : "")] = Text(value ? value : "");
  // A non-zero return tells inih to keep going.
  return 1;
}

errs::Result<Node> ParseIni(std::string_view text) {
  Node root;
  std::string copy(text);
  int rc = ini_parse_string(copy.c_str(), IniHandler, &root);
  // A non-zero result from inih is reported as the line number in the message.
  if (rc != 0) return errs::Fail(errs::New("invalid ini line " + std::to_string(rc)));
  return root;
}

// ---- properties -------------------------------------------------------------
std::string Unescape(std::string_view s) {
  // Handles \t, \n, \r and \f; any other escaped character stands for itself, so "\=" gives "=". A
  // backslash at the very end is kept.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      default: out += c;
    }
  }
  return out;
}

errs::Result<Node> ParseProperties(std::string_view text) {
  Node root;
  std::istringstream in{std::string(text)};
  std::string raw, logical;
  while (std::getline(in, raw)) {
    // Removes the '\r' of CRLF line endings.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view line = raw;
    // Only the first line of an entry is trimmed and checked for '#' or '!' comments. Continuation
    // lines just lose their leading white space, and comment characters in them are kept.
    if (logical.empty()) {
      line = utils::TrimSpace(line);
      if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    } else {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    }
    // An odd number of trailing backslashes continues the entry on the next line.
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // A line ending in one backslash continues, and that backslash is dropped. A line ending in
    // two is an escaped backslash, which Unescape later turns into one.
    if (slashes % 2 == 1) {
      logical += line.substr(0, line.size() - 1);
      continue;
    }
    logical += line;
    std::string_view entry = logical;
    std::size_t k = 0;
    while (k < entry.size()) {
      char c = entry[k];
      // Escaped characters belong to the key, so "a\=b=c" gives key "a=b". The jump can pass the
      // end by one, which the min below guards.
      if (c == '\\') { k += 2; continue; }
      if (c == '=' || c == ':' || std::isspace(static_cast<unsigned char>(c))) break;
      ++k;
    }
    std::string key = Unescape(entry.substr(0, std::min(k, entry.size())));
    std::string_view rest = k < entry.size() ? entry.substr(k) : std::string_view();
    rest = utils::TrimSpace(rest);
    // The separator is the first '=' or ':' after optional white space, or white space alone: "key
    // value" gives "value", and "key = = x" gives "= x".
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = utils::TrimSpace(rest.substr(1));
    if (!key.empty()) {
      // Dotted keys go through SetPath, so "a.b=1" becomes section a with child b.
      if (auto err = SetPath(root, key, Text(Unescape(rest)))) return errs::Fail(err);
    }
    logical.clear();
  }
  return root;
}

// ---- dotenv -----------------------------------------------------------------
errs::Result<Node> ParseDotenv(std::string_view text) {
  Node root;
  std::istringstream in{std::string(text)};
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string_view line = utils::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // A leading "export " is accepted and skipped.
    if (line.starts_with("export ")) line = utils::TrimSpace(line.substr(7));
    auto eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return errs::Fail(errs::New("invalid line " + std::to_string(line_no) + " in settings file"));
    }
    std::string key(utils::TrimSpace(line.substr(0, eq)));
    std::string_view value = utils::TrimSpace(line.substr(eq + 1));
    std::string out;
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      char quote = value[0];
      auto end = value.find(quote, 1);
      while (quote == '"' && end != std::string_view::npos && value[end - 1] == '\\') end = value.find(quote, end + 1);
      if (end == std::string_view::npos) {
        return errs::Fail(errs::New("unterminated quote on line " + std::to_string(line_no)));
      }
      std::string_view inner = value.substr(1, end - 1);
      out = quote == '"' ? Unescape(inner) : std::string(inner);
    } else {
      // An unquoted value ends at a comment that follows white space.
      auto hash = value.find(" #");
      out = std::string(utils::TrimSpace(value.substr(0, hash)));
    }
    // The value is parsed before an empty key is skipped, so an unterminated quote still fails the
    // read.
    if (key.empty()) continue;
    // Keys stay flat: a dotted name is found as one key.
    root.children[utils::ToLower(key)] = Text(std::move(out));
  }
  return root;
}

// ---- HCL subset ---------------------------------------------------------------
// Attributes ("name = value" with strings, numbers, booleans and lists of them)
// and blocks ("name [\"label\"...] { ... }"), with #, // and /* */ comments.
class HclParser {
 public:
  explicit HclParser(std::string_view text) : s_(text) {}

  errs::Result<Node> Parse() {
    Node root;
    if (auto err = Body(root, false, 0)) return errs::Fail(err);
    return root;
  }

 private:
  errs::error Fail(const std::string& what) {
    return errs::New("hcl: " + what + " at line " + std::to_string(line_));
  }

  void Skip(bool newlines = true) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        if (!newlines) return;
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || (c == ',' && newlines)) {
        ++i_;
      } else if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) { i_ = s_.size(); return; }
        // Line breaks inside the comment are still counted, so later error messages give the right
        // line.
        for (auto k = i_; k < end; ++k) line_ += s_[k] == '\n';
        i_ = end + 2;
      } else {
        return;
      }
    }
  }

  static bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  // A name may be quoted, which allows characters outside IdentChar.
  errs::Result<std::string> Identifier() {
    if (i_ < s_.size() && s_[i_] == '"') return String();
    std::size_t start = i_;
    while (i_ < s_.size() && IdentChar(s_[i_])) ++i_;
    if (i_ == start) return errs::Fail(Fail("expected a name"));
    return std::string(s_.substr(start, i_ - start));
  }

  // \n and \t are expanded, and any other escaped character stands for itself. A raw line break
  // ends the string with an error.
  errs::Result<std::string> String() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\n') return errs::Fail(Fail("unterminated string"));
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        char c = s_[++i_];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
        out += s_[i_];
      }
      ++i_;
    }
    if (i_ >= s_.size()) return errs::Fail(Fail("unterminated string"));
    ++i_;
    return out;
  }

  // A bare value is one token of letters, digits, '.', '-', '+' or '_', such as 8080, true or
  // 1.5e+3. It is kept as text, not typed.
  errs::Result<std::string> Scalar() {
    if (i_ < s_.size() && s_[i_] == '"') return String();
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                              s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '_')) {
      ++i_;
    }
    if (i_ == start) return errs::Fail(Fail("expected a value"));
    return std::string(s_.substr(start, i_ - start));
  }

  // depth: how deep into lies below the file's top level.
  errs::error Body(Node& into, bool nested, int depth) {
    if (depth >= kMaxSettingsDepth) return TooDeep();
    while (true) {
      Skip();
      // Reaching the end is fine at the top level but means a missing '}' inside a block.
      if (i_ >= s_.size()) return nested ? Fail("missing }") : nullptr;
      if (s_[i_] == '}') {
        if (!nested) return Fail("unexpected }");
        ++i_;
        return nullptr;
      }
      auto name = Identifier();
      if (!name) return name.error();
      Skip(false);
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        Skip(false);
        if (i_ < s_.size() && s_[i_] == '[') {
          ++i_;
          Node list;
          list.kind = Node::Kind::kList;
          while (true) {
            // Line breaks and commas may separate items: "[1, 2,\n 3]" gives {"1","2","3"}, and a
            // trailing comma is accepted.
            Skip();
            if (i_ < s_.size() && s_[i_] == ']') { ++i_; break; }
            if (i_ >= s_.size()) return Fail("missing ]");
            auto v = Scalar();
            if (!v) return v.error();
            list.list.push_back(*v);
          }
          // Attribute names may be dotted; SetPath splits them, starting from this body's depth.
          if (auto err = SetPath(into, *name, std::move(list), depth)) return err;
        } else if (i_ < s_.size() && s_[i_] == '{') {
          ++i_;
          Node section;
          // "name = { ... }" is parsed into a fresh section, which then replaces whatever stood
          // under that name.
          if (auto err = Body(section, true, depth + 1)) return err;
          if (auto err = SetPath(into, *name, std::move(section), depth)) return err;
        } else {
          auto v = Scalar();
          if (!v) return v.error();
          if (auto err = SetPath(into, *name, Text(*v), depth)) return err;
        }
        continue;
      }
      // A block, possibly with labels that nest further sections.
      Node* target = &into.children[utils::ToLower(*name)];
      int level = depth + 1;
      while (true) {
        Skip(false);
        if (i_ < s_.size() && s_[i_] == '{') break;
        if (i_ >= s_.size() || s_[i_] != '"') return Fail("expected = or {");
        auto label = String();
        if (!label) return label.error();
        // Each label adds one level of nesting.
        if (++level >= kMaxSettingsDepth) return TooDeep();
        target = &target->children[utils::ToLower(*label)];
      }
      ++i_;
      // A text or list stored earlier under the same name is replaced by a section.
      if (target->kind != Node::Kind::kSection) *target = Node{};
      if (auto err = Body(*target, true, level)) return err;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

// ext must be given without the dot and in lower case; for example "JSON" is refused as
// unsupported.
errs::Result<SettingsNode> ParseSettings(std::string_view text, std::string_view ext) {
  if (ext == "json") return ParseJson(text);
  if (ext == "toml") return ParseToml(text);
  if (ext == "yaml" || ext == "yml") return ParseYaml(text);
  if (ext == "properties" || ext == "props" || ext == "prop") return ParseProperties(text);
  if (ext == "hcl") return HclParser(text).Parse();
  if (ext == "dotenv" || ext == "env") return ParseDotenv(text);
  if (ext == "ini") return ParseIni(text);
  return errs::Fail(errs::New("unsupported settings file type " + std::string(ext)));
}

}  // namespace cindral::config
