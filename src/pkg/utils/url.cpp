/*
 * Parses URL text by peeling parts off in a fixed order: fragment at the first "#", scheme up to a
 * ":", query at the first "?", then either an opaque part or a "//" authority, leaving the path.
 * Format writes the fields back in that order, and Hostname and Port split Host at the colon
 * PortColon finds. CheckRequestURL builds on ParseURL and Redacted.
 */
#include "pkg/utils/url.h"

#include <cctype>

namespace cindral::utils {

namespace {

errs::error ParseError(std::string_view text, std::string_view why) {
  return errs::New("parse \"" + std::string(text) + "\": " + std::string(why));
}

// The cast keeps bytes above 0x7F from reaching isxdigit as negative values.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" must start a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" with fewer than two characters after it fails: "%4" at the end of the text is
    // rejected.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// An empty text counts as all digits, so "host:" passes the port check with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The part of host after the last ":" that follows any IPv6 literal; npos when none.
size_t PortColon(std::string_view host) {
  size_t from = 0;
  if (!host.empty() && host[0] == '[') {
    from = host.find(']');
    if (from == std::string_view::npos) return std::string_view::npos;
  }
  // Colons inside brackets belong to the IPv6 address: in "[::1]:8080" the last colon at 5 lies
  // after "]" at 4 and is taken, while in "[::1]" the last colon at 2 lies before it and gives
  // npos.
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon < from) return std::string_view::npos;
  return colon;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  size_t colon = PortColon(h);
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  size_t colon = PortColon(Host);
  return colon == std::string_view::npos ? "" : Host.substr(colon + 1);
}

namespace {

std::string Format(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
      out += "//";
      if (u.HasUser) {
        out += u.Username;
        if (u.HasPassword) out += ":" + (redact ? std::string("xxxxx") : u.Password);
        out += "@";
      }
      out += u.Host;
    }
    // A relative path after a host needs a separating slash, or it would merge into the host.
    if (!u.Path.empty() && u.Path[0] != '/' && !u.Host.empty()) out += "/";
    out += u.Path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (!u.Fragment.empty()) out += "#" + u.Fragment;
  return out;
}

}  // namespace

std::string URL::String() const { return Format(*this, false); }
std::string URL::Redacted() const { return Format(*this, true); }

errs::Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return errs::Fail(ParseError(text, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(u.Fragment)) return errs::Fail(ParseError(text, "invalid URL escape"));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // A digit, "+", "-" or "." first means there is no scheme: "1a:b" is then a path, and fails
    // below for the colon in its first segment.
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errs::Fail(ParseError(text, "missing protocol scheme"));
      for (size_t k = 0; k < i; ++k) u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // With a scheme and no leading slash the rest is opaque and returned without path escape
      // checks: "mailto:a@b" gives Opaque "a@b".
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return errs::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user part, so "a@b@host" has user "a@b"; the first ":" in that part
    // splits off the password.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.HasUser = true;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        u.Username = std::string(info.substr(0, colon));
        u.Password = std::string(info.substr(colon + 1));
        u.HasPassword = true;
      } else {
        u.Username = std::string(info);
      }
      if (!ValidEscapes(info)) return errs::Fail(ParseError(text, "invalid URL escape"));
    }
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos)
      return errs::Fail(ParseError(text, "missing ']' in host"));
    // The port must be digits only, so "host:http" fails; the bracket check above means PortColon
    // sees a closed literal.
    size_t colon = PortColon(authority);
    if (colon != std::string_view::npos && !AllDigits(authority.substr(colon + 1)))
      return errs::Fail(ParseError(text, "invalid port \"" + std::string(authority.substr(colon)) + "\" after host"));
    u.Host = std::string(authority);
  }
  if (!ValidEscapes(rest)) return errs::Fail(ParseError(text, "invalid URL escape"));
  u.Path = std::string(rest);
  return u;
}

errs::error CheckRequestURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return u.error();
  // The scheme is already lower case from ParseURL; Redacted keeps a password out of the message.
  if (u->Scheme != "http" && u->Scheme != "https") {
    return errs::New("cannot request \"" + u->Redacted() + "\": not an http or https address");
  }
  if (u->Hostname().empty()) return errs::New("cannot request \"" + u->Redacted() + "\": no host");
  return nullptr;
}

std::optional<int> ParsePort(std::string_view text, bool allow_zero) {
  // At most five digits keeps the value within int before the range check; leading zeros are
  // accepted, so "08080" gives 8080.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535 || (port == 0 && !allow_zero)) return std::nullopt;
  return port;
}

}  // namespace cindral::utils
