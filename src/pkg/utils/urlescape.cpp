/*
 * Three escapers walk the input byte by byte, keeping Unreserved bytes and writing others through
 * AppendHex; they differ only in what else passes through. PathUnescape reverses the %XX form.
 */
#include "pkg/utils/urlescape.h"

#include <cctype>

namespace cindral::utils {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Upper-case hex digits: "/" (0x2F) becomes "%2F".
void AppendHex(std::string& out, unsigned char c) {
  static constexpr const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "a b&c" becomes "a+b%26c".
    if (Unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else AppendHex(out, c);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // These sub-delimiters are kept; "/" and "?" are not in the set, so they are always encoded.
    if (Unreserved(c) || std::string_view("$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else AppendHex(out, c);
  }
  return out;
}

std::string UserInfoEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) out += static_cast<char>(c);
    else AppendHex(out, c);
  }
  return out;
}

bool PathUnescape(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // On failure out keeps what was decoded before the bad escape.
    if (i + 2 >= s.size()) return false;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace cindral::utils
