#include "pkg/utils/urlescape.h"

#include <cctype>

namespace cindral::utils {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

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

}  // namespace cindral::utils
