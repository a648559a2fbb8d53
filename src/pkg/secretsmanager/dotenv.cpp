/*
 * Parses .env text in one left-to-right pass with a single index over the whole text, so quoted
 * values may cross line ends. Each entry reads an optional "export ", a name up to "=" or ":",
 * then a quoted or unquoted value; a later duplicate name replaces the earlier one. Errors carry
 * the line the index had reached when parsing failed. ReadDotEnvFile reads a file whole and hands
 * it to the parser.
 */
#include "pkg/secretsmanager/dotenv.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cindral::secretsmanager {
namespace {

// "\n" is left out because a line end closes an entry.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t LineOf(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

errs::Result<std::map<std::string, std::string>> ParseDotEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  auto fail = [&](const std::string& what) {
    return errs::Fail(errs::New(what + " on line " + std::to_string(LineOf(text, i))));
  };
  while (i < n) {
    // Start of a line: skip blanks, empty lines and comments.
    while (i < n && (IsBlank(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    if (text[i] == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    // The trailing space is required: "exportX=1" keeps the name "exportX".
    if (text.substr(i).starts_with("export ")) {
      i += 7;
      while (i < n && IsBlank(text[i])) ++i;
    }
    size_t key_start = i;
    while (i < n && text[i] != '=' && text[i] != ':' && text[i] != '\n') ++i;
    if (i >= n || text[i] == '\n') return fail("unexpected end of entry, no \"=\" after the name");
    std::string key(TrimBlanks(text.substr(key_start, i - key_start)));
    if (key.empty()) return fail("empty name");
    for (char c : key) {
      // Blanks inside a name are refused: "A B=1" fails after trimming leaves "A B".
      if (IsBlank(c) || c == '#' || c == '"' || c == '\'') return fail("unexpected character in name \"" + key + "\"");
    }
    ++i;  // the separator
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i++];
      bool closed = false;
      while (i < n) {
        char c = text[i];
        if (c == quote) {
          closed = true;
          ++i;
          break;
        }
        // Escapes work only inside double quotes; an unknown one keeps its character, so "\q"
        // gives "q". A backslash that is the text's last character is kept as is.
        if (quote == '"' && c == '\\' && i + 1 < n) {
          char e = text[i + 1];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            default: value += e; break;
          }
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      if (!closed) return fail("unterminated quoted value");
      // Only a comment may follow the closing quote.
      while (i < n && IsBlank(text[i])) ++i;
      if (i < n && text[i] == '#') {
        while (i < n && text[i] != '\n') ++i;
      }
      // e.g. "\"x\" y" fails here, while "\"x\" # note" passes.
      if (i < n && text[i] != '\n') return fail("unexpected text after quoted value");
    } else {
      size_t start = i;
      while (i < n && text[i] != '\n') ++i;
      std::string_view raw = text.substr(start, i - start);
      // An unquoted value ends at a comment that follows white space.
      for (size_t k = 0; k < raw.size(); ++k) {
        // "a#b" keeps its "#", "a #b" gives "a", and a value that starts with "#" is empty.
        if (raw[k] == '#' && (k == 0 || IsBlank(raw[k - 1]))) {
          raw = raw.substr(0, k);
          break;
        }
      }
      value = std::string(TrimBlanks(raw));
    }
    out[key] = std::move(value);
  }
  return out;
}

errs::Result<std::map<std::string, std::string>> ReadDotEnvFile(const std::string& path) {
  std::error_code ec;
  // A directory path gets its own message before any open is attempted.
  if (std::filesystem::is_directory(path, ec)) return errs::Fail(errs::New("read " + path + ": is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::Fail(errs::New("open " + path + ": " + std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return errs::Fail(errs::New("read " + path + ": " + std::strerror(errno)));
  return ParseDotEnv(buf.str());
}

}  // namespace cindral::secretsmanager
