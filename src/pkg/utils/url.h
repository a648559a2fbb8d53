// A small URL parser: scheme, user information, host (with port), path, query
// and fragment, kept as written so the text form gives the input back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::utils {

struct URL {
  std::string Scheme;  // lower case, without ":"
  std::string Opaque;  // the rest after "scheme:" when it does not start with "/"
  std::string Username;
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;      // host or host:port, brackets of an IPv6 literal kept
  std::string Path;      // as written (escapes kept)
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // as written, without "#"

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, "" when there is none.
  std::string Port() const;
  // The text form; an empty fragment is dropped.
  std::string String() const;
  // The text form with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;
  std::string Text() const { return String(); }
};

// Parses text as an absolute URL or a reference. A text without scheme has an
// empty host. Control characters, bad percent escapes, a non-numeric port and
// a colon in the first segment of a scheme-less path are errors.
errs::Result<URL> ParseURL(std::string_view text);

// Null when text can be sent as a request: an absolute http or https address
// with a host. Otherwise the reason, naming the address without its user part.
errs::error CheckRequestURL(std::string_view text);

// A port written in decimal: "1".."65535" (or "0" when zero is allowed);
// nullopt for anything else.
std::optional<int> ParsePort(std::string_view text, bool allow_zero = false);

}  // namespace cindral::utils
